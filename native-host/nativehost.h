#pragma once
// One run of the native host on its standard streams: write the handshake frame, read one
// request frame, write one response frame. Returns the process exit code. The caller keeps the
// input open until it has the response; SIGTERM, SIGINT, SIGHUP or the input hanging up after
// the request end the host and its PIN prompt at once (callerwatch.h). The frames are the
// helpers' (common/ipc/frame.h) under the native-message length limit.

#include <string>

namespace orvane::nativehost {

// {"component":"orvane-sign-native-host","protocol":1,"version":"<version>"}
std::string handshakeJson();

int runNativeHost(int inputFd, int outputFd);

}  // namespace orvane::nativehost
