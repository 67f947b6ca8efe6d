#include "promptstartup.h"

#include "accessibilityguard.h"
#include "frame.h"
#include "nativepindialog.h"
#include "qmlprompt.h"

#include <QApplication>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

int takeEventOutput()
{
    const int events = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (events < 0)
        return STDOUT_FILENO;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(events);
        return STDOUT_FILENO;
    }
    return events;
}

int runPinPrompt(int argc, char **argv)
{
    orvane::ipc::setBinaryStdio();
    const bool stdio = hasStdioArgument(argc, argv);
    // A caller that stops reading must not kill the prompt halfway through a frame.
    std::signal(SIGPIPE, SIG_IGN);
    const int eventFd = takeEventOutput();
    const std::string request = stdio ? readRequest(STDIN_FILENO) : std::string();
    const PromptBackend backend = chooseBackend(std::getenv(kBackendVariable), stdio);

    QApplication app(argc, argv);
    installPinAccessibility();
    if (backend == PromptBackend::Native) {
        runNativePrompt(request, eventFd);
        return 0;
    }
    return runQmlPrompt(request, eventFd);
}

}  // namespace orvane::pinprompt
