#pragma once
// The CNG host's command line: the first mode argument decides (--stdio, --list-certificates,
// --sign-once, --version); without one the host prints its readiness line.

#include "keystore.h"

#include <cstdio>
#include <string>
#include <vector>

namespace orvane::cnghost {

// `arguments` excludes the program path. Line output goes to `out`; the --stdio loop uses
// `inFd` and `outFd`. Returns the exit code.
int runCommandLine(const std::vector<std::string> &arguments, KeyStore &store, std::FILE *out, int inFd, int outFd);

}  // namespace orvane::cnghost
