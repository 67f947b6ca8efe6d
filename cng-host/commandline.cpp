/*
 * Picks one mode from the arguments and runs it: the framed stdio loop, a certificate listing
 * printed as one JSON line, one signature built from options, the version, or the readiness line
 * when no mode argument appears. The exit code is 0 on success and 2 when a listing or signature
 * reports failure or the hex is invalid.
 */
#include "commandline.h"

#include "certificatelisting.h"
#include "digestsigning.h"
#include "hostjson.h"
#include "stdioloop.h"

#include <ctime>

namespace orvane::cnghost {

namespace {

enum class Mode { Ready, Stdio, List, SignOnce, Version };

Mode modeOf(const std::vector<std::string> &arguments)
{
    // Arguments are checked in order, so the first mode argument wins: "--version --stdio" runs
    // Version.
    for (const std::string &argument : arguments) {
        if (argument == "--stdio")
            return Mode::Stdio;
        if (argument == "--list-certificates")
            return Mode::List;
        if (argument == "--sign-once")
            return Mode::SignOnce;
        if (argument == "--version")
            return Mode::Version;
    }
    return Mode::Ready;
}

void printLine(std::FILE *out, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    // Flushed so each line leaves the stdio buffer at once instead of waiting for exit.
    std::fflush(out);
}

int signOnce(const std::vector<std::string> &arguments, KeyStore &store, std::FILE *out)
{
    SignRequest request;
    // Stopping at i + 1 means an option given as the last argument has no value and is ignored.
    // Any other argument, including the mode argument itself, advances by one only, so the
    // argument after it is read as a possible option.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::string &option = arguments[i];
        const std::string &value = arguments[i + 1];
        if (option == "--certificate-thumbprint-hex" || option == "--thumbprint-hex") {
            request.certificateThumbprintHex = value;
        } else if (option == "--hash-function") {
            request.hashFunction = value;
        } else if (option == "--digest-hex" || option == "--data-hex") {
            // Bad hex stops here, before the store is touched. A later digest option replaces an
            // earlier one.
            if (!decodeHex(value, &request.digest)) {
                printLine(out, kSignOnceInvalidHexLine);
                return 2;
            }
        } else {
            continue;
        }
        ++i;   // the value is consumed with its option
    }
    // Options that were never given leave their fields empty, and signDigest reports them as
    // failures.
    const SignResult result = signDigest(store, request);
    printLine(out, signResultJson(result));
    return result.ok ? 0 : 2;
}

}  // namespace

int runCommandLine(const std::vector<std::string> &arguments, KeyStore &store, std::FILE *out, int inFd, int outFd)
{
    switch (modeOf(arguments)) {
    case Mode::Stdio:
        runStdioLoop(store, inFd, outFd);
        return 0;
    case Mode::List: {
        const ListResult result = listCertificates(store, std::time(nullptr));
        printLine(out, listJson(result));
        return result.ok ? 0 : 2;
    }
    case Mode::SignOnce:
        return signOnce(arguments, store, out);
    case Mode::Version:
        printLine(out, kHostVersion);
        return 0;
    case Mode::Ready:
        break;
    }
    // Reached only for Mode::Ready, when no mode argument appeared.
    printLine(out, kReadyLine);
    return 0;
}

}  // namespace orvane::cnghost
