#include "shell/renderingchoice.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <unistd.h>

namespace {

// The environment variables through which a user or a session picks the platform's OpenGL or
// Qt Quick's backend; any of them set means the choice is made already.
constexpr const char *kGraphicsChoices[] = {"QT_XCB_GL_INTEGRATION", "QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "QT_OPENGL"};

bool opensForReadingAndWriting(const QString &path)
{
    return ::access(QFile::encodeName(path).constData(), R_OK | W_OK) == 0;
}

// Qt's default platform here is X unless the session is Wayland; an explicit choice counts as X
// only when it names xcb.
bool platformIsX()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty())
        return platform.startsWith("xcb");
    return !qEnvironmentVariableIsEmpty("DISPLAY") && qgetenv("XDG_SESSION_TYPE") != "wayland"
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

namespace RenderingChoice {

bool hasGpuDevice(const QString &deviceRoot)
{
    const QDir dri(deviceRoot + QStringLiteral("/dri"));
    for (const QString &node : dri.entryList({QStringLiteral("renderD*")}, QDir::System | QDir::Files)) {
        if (opensForReadingAndWriting(dri.filePath(node)))
            return true;
    }
    return opensForReadingAndWriting(deviceRoot + QStringLiteral("/nvidiactl"));
}

bool drawsInSoftware(bool gpuDevice)
{
    if (gpuDevice || !platformIsX())
        return false;
    for (const char *choice : kGraphicsChoices) {
        if (qEnvironmentVariableIsSet(choice))
            return false;
    }
    return true;
}

bool chooseBeforeApplication(const QString &deviceRoot)
{
    if (!drawsInSoftware(hasGpuDevice(deviceRoot)))
        return false;
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    qputenv("QT_QUICK_BACKEND", "software");
    return true;
}

}  // namespace RenderingChoice
