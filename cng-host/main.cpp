// orvane-cng-host: lists the user's signing certificates and signs digests with their keys,
// from the command line or over framed JSON on its standard streams.
#include "commandline.h"
#include "frame.h"
#include "frameoutput.h"
#include "keystore.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    orvane::ipc::setBinaryStdio();
    // Token modules run in this process and may print to standard output: the frames and the
    // result lines get a descriptor of their own, and such prints land on standard error.
    const int outputFd = orvane::ipc::takeFrameOutput();
    std::FILE *out = outputFd == STDOUT_FILENO ? stdout : ::fdopen(outputFd, "w");
    if (out == nullptr) {
        std::perror("orvane-cng-host: output");
        return 1;
    }
    // A parent that closes its end of a pipe must not kill the host in the middle of a write.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::unique_ptr<orvane::cnghost::KeyStore> store = orvane::cnghost::createPlatformKeyStore();
    return orvane::cnghost::runCommandLine(arguments, *store, out, STDIN_FILENO, outputFd);
}
