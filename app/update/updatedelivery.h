#pragma once
// How this build of the program gets its new versions. The Windows build and development builds
// download, verify and start the maker's installer themselves (updatemanager.h). A build made for
// a Linux distribution package (configured with -DORVANE_PACKAGED_BUILD=ON) leaves updates to the
// system's package manager: it never fetches the update feed or an installer.
//
// Threading: a constant of the build; safe on any thread. Nothing here fails.

namespace UpdateDelivery {

// Whether this build was made for a system package.
bool packagedBuild();

}  // namespace UpdateDelivery
