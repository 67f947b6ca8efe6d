#pragma once
// The running program's own file, as the system knows it: helpers look for their companion
// programs beside it and name themselves in diagnostics.
//
// Threading: any thread. Failure: an empty path when the system does not tell.
//
// Windows (planned): GetModuleFileNameW(nullptr, ...).

#include <string>

namespace orvane::process {

std::string executablePath();

}  // namespace orvane::process
