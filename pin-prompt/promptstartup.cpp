#include "promptstartup.h"

#include "frame.h"
#include "frameoutput.h"
#include "nativepindialog.h"
#include "qmlprompt.h"

#include <QApplication>

#include <csignal>
#include <cstdlib>
#include <cstring>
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
    // A caller that stops reading must not kill the prompt halfway through a frame.
    std::signal(SIGPIPE, SIG_IGN);
    const int eventFd = orvane::ipc::takeFrameOutput();
    const std::string request = stdio ? readRequest(STDIN_FILENO) : std::string();
    const PromptBackend backend = chooseBackend(std::getenv(kBackendVariable), stdio);

    QApplication app(argc, argv);
    if (backend == PromptBackend::Native) {
        runNativePrompt(request, eventFd);
        return 0;
    }
    return runQmlPrompt(request, eventFd);
}

}  // namespace orvane::pinprompt
