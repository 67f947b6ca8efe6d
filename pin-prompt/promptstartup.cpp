#include "promptstartup.h"

#include "accessibilityguard.h"
#include "callerwatch.h"
#include "childlifetime.h"
#include "frame.h"
#include "frameoutput.h"
#include "nativepindialog.h"
#include "qmlprompt.h"

#include <QApplication>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace orvane::pinprompt {

bool hasStdioArgument(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--stdio") == 0)
            return true;
    }
    return false;
}

PromptBackend chooseBackend(const char *variable, bool stdio)
{
    if (!stdio || variable == nullptr)
        return PromptBackend::Qml;
    const QString value = QString::fromUtf8(variable).toLower();
    if (value == QLatin1String("win32") || value == QLatin1String("native"))
        return PromptBackend::Native;
    return PromptBackend::Qml;
}

std::string readRequest(int fd)
{
    std::optional<std::string> body = orvane::ipc::readFrameFromFd(fd);
    return body ? std::move(*body) : std::string();
}

int runPinPrompt(int argc, char **argv)
{
    orvane::ipc::setBinaryStdio();
    const bool stdio = hasStdioArgument(argc, argv);
    // A prompt whose caller has died asks for a PIN that leads nowhere. The caller's hang-up
    // tells first (below); the parent's death is the backstop.
    if (stdio && !orvane::process::endWithParent())
        return kCallerGoneExitCode;
    // A caller that stops reading must not kill the prompt halfway through a frame.
    std::signal(SIGPIPE, SIG_IGN);
    const int eventFd = orvane::ipc::takeFrameOutput();
    const std::string request = stdio ? readRequest(STDIN_FILENO) : std::string();
    const PromptBackend backend = chooseBackend(std::getenv(kBackendVariable), stdio);

    QApplication app(argc, argv);
    installPinAccessibility();
    // After its request the caller keeps standard input open until it has the answer.
    std::unique_ptr<CallerWatch> caller = stdio ? std::make_unique<CallerWatch>(STDIN_FILENO) : nullptr;
    if (backend == PromptBackend::Native) {
        runNativePrompt(request, eventFd, caller.get());
        return caller && caller->callerHasGone() ? kCallerGoneExitCode : 0;
    }
    return runQmlPrompt(request, eventFd, promptComponentUrl(), caller.get());
}

}  // namespace orvane::pinprompt
