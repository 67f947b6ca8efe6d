/*
 * Sweeps the previews folder under a process-wide try-lock, so a second sweep asked for meanwhile
 * returns at once with ran false. A Sweep removes aged files in the folder and in served, then
 * aged temporaries in cache, and then exports oldest first until the cache fits its cap. Every
 * removal rechecks keep, the held counts and links at that moment. hold and release share a count
 * table guarded by its own mutex, so they never wait for a running sweep.
 */
#include "preview/previewsweeper.h"

#include "preview/previewfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace {

QMutex g_sweeping;
QMutex g_heldLock;
// Hold counts per normalised path; a path is present only while its count is above zero.
QHash<QString, int> g_held;

// Keep, hold and removal compare paths in this one form, so "A/previews/./x.pdf" and
// "A/previews/x.pdf" match.
QString normalised(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

class Sweep
{
public:
    Sweep(const QStringList &keep, const QDateTime &now, PreviewSweeper::Report *report)
        : m_now(now), m_report(report)
    {
        for (const QString &path : keep)
            m_keep.insert(normalised(path));
    }

    // A modification time after now gives a negative age, so such a file is never removed for age.
    qint64 ageMs(const QFileInfo &entry) const { return entry.lastModified().msecsTo(m_now); }

    bool removable(const QFileInfo &entry) const
    {
        const QString path = normalised(entry.filePath());
        return !entry.isSymLink() && !m_keep.contains(path) && !PreviewSweeper::isHeld(path);
    }

    void removeFile(const QFileInfo &entry)
    {
        // Only files actually removed enter the report; the cap loop below relies on that.
        if (removable(entry) && QFile::remove(entry.filePath()))
            m_report->removed << normalised(entry.filePath());
    }

    void removeFolder(const QFileInfo &entry)
    {
        if (removable(entry) && QDir(entry.filePath()).removeRecursively())
            m_report->removed << normalised(entry.filePath());
    }

    // Regular files of one folder (hidden ones too), links excluded; nothing when the folder
    // itself is a link (it would lead out of the previews).
    static QFileInfoList filesOf(const QString &folder)
    {
        if (QFileInfo(folder).isSymLink())
            return QFileInfoList();
        return QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    }

    static bool isTemporaryName(const QString &name)
    {
        return name.startsWith(QLatin1Char('.')) && name.endsWith(QLatin1String(".partial"));
    }

    // Downloads (or served copies) past their age, and leftover temporaries among them.
    void sweepFiles(const QString &folder, const PreviewSweeper::Limits &limits)
    {
        for (const QFileInfo &entry : filesOf(folder)) {
            // Hidden ".partial" files get the short temporary limit; everything else gets the day
            // limit.
            const qint64 limit = isTemporaryName(entry.fileName()) ? limits.temporaryAgeMs : limits.maxAgeMs;
            if (ageMs(entry) > limit)
                removeFile(entry);
        }
    }

    void sweepCache(const QString &folder, const PreviewSweeper::Limits &limits)
    {
        if (QFileInfo(folder).isSymLink())
            return;
        const QFileInfoList temporaries = QDir(folder).entryInfoList(
            {QStringLiteral(".export-*")}, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : temporaries) {
            if (ageMs(entry) > limits.temporaryAgeMs)
                removeFolder(entry);
        }
        QFileInfoList exports;
        for (const QFileInfo &entry : filesOf(folder)) {
            // Any hidden file in the cache is treated as a temporary, never as an export counted
            // toward the cap.
            if (isTemporaryName(entry.fileName()) || entry.fileName().startsWith(QLatin1Char('.'))) {
                if (ageMs(entry) > limits.temporaryAgeMs)
                    removeFile(entry);
            } else {
                exports << entry;
            }
        }
        // Oldest use first; the newest stay while they fit.
        std::sort(exports.begin(), exports.end(),
                  [](const QFileInfo &a, const QFileInfo &b) { return a.lastModified() < b.lastModified(); });
        qint64 total = 0;
        for (const QFileInfo &entry : exports)
            total += entry.size();
        // Total drops only when a file is really removed, so a kept or held export still counts
        // and newer ones go instead. For example, with a 512 MiB cap and 600 MiB in total, a held
        // 50 MiB oldest export stays and the next 60 MiB one goes, leaving 540 MiB.
        for (const QFileInfo &entry : exports) {
            if (total <= limits.cacheCapBytes)
                break;
            const int before = m_report->removed.size();
            removeFile(entry);
            if (m_report->removed.size() > before)
                total -= entry.size();
        }
    }

private:
    QDateTime m_now;
    QSet<QString> m_keep;
    PreviewSweeper::Report *m_report;
};

}  // namespace

PreviewSweeper::Report PreviewSweeper::sweep(const QString &previewsFolder, const QStringList &keep)
{
    return sweep(previewsFolder, keep, Limits(), QDateTime::currentDateTimeUtc());
}

PreviewSweeper::Report PreviewSweeper::sweep(const QString &previewsFolder, const QStringList &keep,
                                             const Limits &limits, const QDateTime &now)
{
    Report report;
    if (!g_sweeping.tryLock())
        return report;
    report.ran = true;
    const QString folder = normalised(previewsFolder);
    // A missing folder, or one that is a link, is left alone, though the sweep still reports that
    // it ran.
    if (QFileInfo(folder).isDir() && !QFileInfo(folder).isSymLink()) {
        Sweep sweep(keep, now, &report);
        sweep.sweepFiles(folder, limits);
        sweep.sweepFiles(folder + QLatin1String("/served"), limits);
        sweep.sweepCache(folder + QLatin1String("/cache"), limits);
    }
    g_sweeping.unlock();
    return report;
}

void PreviewSweeper::sweepInBackground()
{
    const QString folder = PreviewFiles::previewsFolder();
    (void)QtConcurrent::run([folder] { sweep(folder); });
}

void PreviewSweeper::hold(const QString &path)
{
    QMutexLocker lock(&g_heldLock);
    ++g_held[normalised(path)];
}

void PreviewSweeper::release(const QString &path)
{
    QMutexLocker lock(&g_heldLock);
    const QString key = normalised(path);
    auto found = g_held.find(key);
    // Releasing a path never held does nothing; the entry is erased when its count reaches zero.
    if (found != g_held.end() && --found.value() <= 0)
        g_held.erase(found);
}

bool PreviewSweeper::isHeld(const QString &path)
{
    QMutexLocker lock(&g_heldLock);
    return g_held.contains(normalised(path));
}
