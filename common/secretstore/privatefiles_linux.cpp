/*
 * Creates private state folders and restricts files to their owner through POSIX stat and chmod.
 */
#include "privatefiles.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>

#include <sys/stat.h>
#include <unistd.h>

namespace PrivateFiles {

bool ensureFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        return false;
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // lstat does not follow a symlink, so a link in place of the folder fails the directory check;
    // the mode is changed only when it differs from 0700.
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    return (info.st_mode & 0777) == 0700 || ::chmod(native.constData(), 0700) == 0;
}

bool restrict(QFileDevice &file)
{
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace PrivateFiles
