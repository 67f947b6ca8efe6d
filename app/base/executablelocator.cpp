/*
 * Looks up shipped helper programs by trying fixed paths relative to a folder. Every answer from
 * locate is kept in a process-wide cache guarded by one mutex, so concurrent callers search the
 * disk at most once per name.
 */
#include "base/executablelocator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>

namespace {

QMutex g_cacheLock;
QHash<QString, QString> g_cache;

} // namespace

QString ExecutableLocator::executableName(const QString &baseName)
{
#ifdef Q_OS_WIN
    return baseName + QLatin1String(".exe");
#else
    return baseName;
#endif
}

QStringList ExecutableLocator::candidates(const QString &applicationFolder, const QString &name)
{
    // Native separators become forward slashes first, so on Windows every candidate is built with
    // "/" like the literal parts.
    const QString folder = QDir::fromNativeSeparators(applicationFolder);
    return {
        folder + QLatin1Char('/') + name,
        folder + QLatin1String("/mw/") + name,
        folder + QLatin1String("/../mw/") + name,
        QDir::cleanPath(folder + QLatin1String("/../")) + QLatin1Char('/') + name,
    };
}

QString ExecutableLocator::locateIn(const QString &applicationFolder, const QString &name)
{
    for (const QString &candidate : candidates(applicationFolder, name)) {
        const QFileInfo file(candidate);
        // A folder that bears the program's name is skipped; only an existing regular file counts.
        if (file.exists() && file.isFile())
            return QDir::cleanPath(file.absoluteFilePath());
    }
    return QString();
}

QString ExecutableLocator::locate(const QString &name)
{
    QMutexLocker lock(&g_cacheLock);
    const auto cached = g_cache.constFind(name);
    if (cached != g_cache.constEnd())
        return cached.value();
    const QString found = locateIn(QCoreApplication::applicationDirPath(), name);
    // An empty result is cached too, so a program that appears after the first lookup is not found
    // for the rest of the process.
    g_cache.insert(name, found);
    return found;
}
