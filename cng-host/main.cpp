// orvane-cng-host: lists the user's signing certificates and signs digests with their keys,
// from the command line or over framed JSON on its standard streams.
#include "commandline.h"
#include "frame.h"
#include "keystore.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    orvane::ipc::setBinaryStdio();
    // A parent that closes its end of a pipe must not kill the host in the middle of a write.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::unique_ptr<orvane::cnghost::KeyStore> store = orvane::cnghost::createPlatformKeyStore();
    return orvane::cnghost::runCommandLine(arguments, *store, stdout, STDIN_FILENO, STDOUT_FILENO);
}
