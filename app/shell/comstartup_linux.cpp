/*
 * There is no COM on Linux, so start-up succeeds and release does nothing.
 */
#include "shell/comstartup.h"

namespace ComStartup {

long initialize() { return 0; }

void uninitialize() {}

}  // namespace ComStartup
