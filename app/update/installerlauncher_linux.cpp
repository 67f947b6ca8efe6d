#include "installerlauncher.h"

#include <QFileInfo>
#include <QProcess>

namespace InstallerLauncher {

bool startDetached(const QString &installerPath)
{
    const QFileInfo installer(installerPath);
    if (!installer.isFile())
        return false;
    return QProcess::startDetached(installer.absoluteFilePath(), {}, installer.absolutePath());
}

}  // namespace InstallerLauncher
