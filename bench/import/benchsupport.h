#pragma once
// Shared by bench_import and bench_reconcile: a private HOME for the catalogue, random
// files of a given size range, and the openssl reference run over the same files.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>

#include <cstdio>
#include <functional>

#include <unistd.h>

namespace bench {

// Points HOME and the XDG folders into `base` so the catalogue never touches real user data.
// Call before QCoreApplication is built.
inline void isolateHome(const QByteArray &base)
{
    QDir().mkpath(QString::fromLocal8Bit(base + "/home/.local/share"));
    QDir().mkpath(QString::fromLocal8Bit(base + "/home/.config"));
    qputenv("HOME", base + "/home");
    qputenv("XDG_DATA_HOME", base + "/home/.local/share");
    qputenv("XDG_CONFIG_HOME", base + "/home/.config");
    qputenv("XDG_CACHE_HOME", base + "/home/.cache");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Writes a file of `size` random bytes in 64 KiB pieces (the generator's memory stays small).
inline void writeRandomFile(const QString &path, qint64 size, QRandomGenerator &random)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    QByteArray block(64 * 1024, Qt::Uninitialized);
    qint64 left = size;
    while (left > 0) {
        const int n = int(std::min<qint64>(left, block.size()));
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        file.write(block.constData(), n);
        left -= n;
    }
}

// Writes `count` files of random bytes, from minBytes to minBytes + extraBytes each, under
// `root` at the relative paths `relativePathOf(i)` gives. Returns their paths; adds their sizes
// to `bytes`. The files are on disk when it returns: writing a gigabyte back in the
// background would otherwise slow whatever is timed next, the reference or the store.
inline QStringList writeRandomTree(const QString &root, int count, const std::function<QString(int)> &relativePathOf,
                                   qint64 minBytes, qint64 extraBytes, QRandomGenerator &random, qint64 &bytes)
{
    QStringList files;
    for (int i = 0; i < count; ++i) {
        const QString path = QDir(root).filePath(relativePathOf(i));
        QDir().mkpath(QFileInfo(path).absolutePath());
        const qint64 size = minBytes + random.bounded(extraBytes + 1);
        writeRandomFile(path, size, random);
        files << path;
        bytes += size;
    }
    ::sync();
    return files;
}

// Seconds that `openssl dgst -sha256` needs for `files` (one process, paths as arguments
// in batches so the command line stays short).
inline double opensslSeconds(const QStringList &files)
{
    QElapsedTimer timer;
    timer.start();
    const int batch = 2000;
    for (int start = 0; start < files.size(); start += batch) {
        QProcess openssl;
        openssl.setStandardOutputFile(QProcess::nullDevice());
        openssl.start(QStringLiteral("openssl"), QStringList{QStringLiteral("dgst"), QStringLiteral("-sha256")}
                                                     + files.mid(start, batch));
        if (!openssl.waitForFinished(-1) || openssl.exitCode() != 0) {
            std::fprintf(stderr, "openssl failed\n");
            std::exit(1);
        }
    }
    return timer.nsecsElapsed() / 1e9;
}

inline void figure(const char *name, double value, int decimals = 3)
{
    std::printf("%s: %.*f\n", name, decimals, value);
    std::fflush(stdout);
}

inline void figure(const char *name, long long value)
{
    std::printf("%s: %lld\n", name, value);
    std::fflush(stdout);
}

}  // namespace bench
