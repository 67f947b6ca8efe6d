/*
 * Starts the verified installer only while its path still names the regular file that the check's
 * descriptor is open on.
 */
#include "update/installerlauncher.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>

namespace InstallerLauncher {

bool startDetached(const QString &installerPath, int verifiedDescriptor)
{
    const QFileInfo installer(installerPath);
    struct stat checked {};
    struct stat named {};
    // lstat does not follow a symlink, so a link at the path fails the regular-file test; the
    // device and inode must both equal the descriptor's.
    if (verifiedDescriptor < 0 || ::fstat(verifiedDescriptor, &checked) != 0
        || ::lstat(QFile::encodeName(installer.absoluteFilePath()).constData(), &named) != 0 || !S_ISREG(named.st_mode)
        || named.st_dev != checked.st_dev || named.st_ino != checked.st_ino)
        return false;
    return QProcess::startDetached(installer.absoluteFilePath(), {}, installer.absolutePath());
}

bool showsElevationPrompt() { return false; }

}  // namespace InstallerLauncher
