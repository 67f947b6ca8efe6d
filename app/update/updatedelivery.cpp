/*
 * Reports, from a flag the build must define, whether it was made for a system package.
 */
#include "update/updatedelivery.h"

#ifndef ORVANE_PACKAGED_BUILD
#error "ORVANE_PACKAGED_BUILD must be defined (0 or 1) by the build"
#endif

namespace UpdateDelivery {

bool packagedBuild() { return ORVANE_PACKAGED_BUILD != 0; }

}  // namespace UpdateDelivery
