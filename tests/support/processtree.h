#pragma once
// The process tree as /proc shows it, for tests of who outlives whom: the children and
// descendants of a process, the program each runs, and whether a process has ended (a zombie
// nobody has reaped yet has ended: it runs nothing any more).

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QThread>

#include <algorithm>
#include <functional>

namespace processtree {

inline QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + QLatin1Char('/') + task + QStringLiteral("/children"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &word : file.readAll().split(' ')) {
            bool ok = false;
            const qint64 child = word.trimmed().toLongLong(&ok);
            if (ok)
                children.append(child);
        }
    }
    return children;
}

inline QList<qint64> descendantsOf(qint64 pid)
{
    QList<qint64> all;
    QList<qint64> next = childrenOf(pid);
    while (!next.isEmpty()) {
        const qint64 child = next.takeFirst();
        all.append(child);
        next.append(childrenOf(child));
    }
    return all;
}

// The file name of the program the process runs ("" once it has ended).
inline QString programOf(qint64 pid)
{
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName();
}

inline bool hasEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    // "pid (comm) S ...": the state follows the last parenthesis.
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    const char state = close >= 0 && close + 2 < line.size() ? line.at(close + 2) : 'X';
    return state == 'Z' || state == 'X';
}

// The descendants of `pid` that run `program`.
inline QList<qint64> descendantsRunning(qint64 pid, const QString &program)
{
    QList<qint64> found;
    for (const qint64 descendant : descendantsOf(pid)) {
        if (programOf(descendant) == program && !hasEnded(descendant))
            found.append(descendant);
    }
    return found;
}

// Waits until `ready` holds or the time is up; whether it holds.
inline bool waitUntil(const std::function<bool()> &ready, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!ready()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

// The processes of `pids` still running after waiting up to `ms` for all of them to end.
inline QList<qint64> stillRunningAfter(const QList<qint64> &pids, int ms)
{
    waitUntil([&] { return std::all_of(pids.begin(), pids.end(), hasEnded); }, ms);
    QList<qint64> running;
    for (const qint64 pid : pids) {
        if (!hasEnded(pid))
            running.append(pid);
    }
    return running;
}

}  // namespace processtree
