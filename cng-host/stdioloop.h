#pragma once
// The --stdio request loop: one envelope frame in, exactly one envelope frame out.

#include "keystore.h"

#include <string>
#include <string_view>

namespace orvane::cnghost {

// The answer envelope (JSON text) for one request frame body.
std::string answerRequest(KeyStore &store, std::string_view body);

// Reads frames from `inFd` and answers each on `outFd` until there is no frame.
void runStdioLoop(KeyStore &store, int inFd, int outFd);

}  // namespace orvane::cnghost
