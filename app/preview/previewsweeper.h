#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// Keeps the previews folder from growing without end. A sweep removes
//  - downloads (A/previews/<ms>_<uuid8>_<name>) and served copies (A/previews/served/…)
//    last written more than kMaxAgeMs ago;
//  - leftover temporaries: ".partial" files and export folders (".export-…" in the cache)
//    older than kTemporaryAgeMs (a running download or export is younger than that);
//  - Office exports in A/previews/cache beyond kCacheCapBytes, least recently used first (a
//    cached export is touched each time it is used).
// It never removes a file in `keep` or one a running preview holds (hold/release), and never
// anything outside the folder. The app sweeps at start-up and after each preview.
//
// Any thread; one sweep at a time in the process (a sweep asked for while one runs is
// skipped). Files that cannot be removed are left for the next sweep.
class PreviewSweeper
{
public:
    struct Limits
    {
        qint64 maxAgeMs = kMaxAgeMs;
        qint64 temporaryAgeMs = kTemporaryAgeMs;
        qint64 cacheCapBytes = kCacheCapBytes;
    };

    struct Report
    {
        bool ran = false;
        QStringList removed;   // absolute paths
    };

    static Report sweep(const QString &previewsFolder, const QStringList &keep = QStringList());
    static Report sweep(const QString &previewsFolder, const QStringList &keep, const Limits &limits,
                        const QDateTime &now);
    // The sweep of the app's previews folder on a global pool thread (at start-up).
    static void sweepInBackground();

    // A file a running preview shows; held files are never swept. Counted: two holds need two
    // releases.
    static void hold(const QString &path);
    static void release(const QString &path);
    static bool isHeld(const QString &path);

    static constexpr qint64 kMaxAgeMs = qint64(24) * 60 * 60 * 1000;
    static constexpr qint64 kTemporaryAgeMs = qint64(30) * 60 * 1000;
    static constexpr qint64 kCacheCapBytes = qint64(512) * 1024 * 1024;
};
