/*
 * Keeps a set of folder watches and runs one background reconcile at a time. Watcher signals and
 * the period timer all go through requestReconcile, which restarts the single-shot quiet-period
 * timer, but only while the active check holds. When that timer fires, the runner starts on a
 * worker thread through QtConcurrent. If a run is already going, m_wanted records that exactly one
 * follow-up is owed. When a run finishes, onRunFinished records the outcome for health(). It then
 * either replaces the watch set with the folders the run scanned, or, if the root changed
 * meanwhile, resets to the new root and queues a run. Folders the system refused to watch gather
 * in m_failedWatches, and health() reports only those still unwatched.
 */
#include "shell/localrootwatch.h"

#include "base/programexit.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QtConcurrent>

namespace {

// These defaults hold until setIntervals replaces them.
constexpr int kDefaultDebounceMs = 1200;
constexpr int kDefaultPeriodMs = 120000;
// Failed folders kept for the diagnostics; the count covers all of them.
constexpr int kFailedWatchesShown = 20;

// Resolves against the working directory and cleans the path, so "/r/./a/" and "/r/a" become the
// same set key.
QString absoluteFolder(const QString &path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// A missing key or a value that is not an array gives an empty array, so the count is 0.
int arraySize(const QJsonObject &summary, const char *key)
{
    return int(summary.value(QLatin1String(key)).toArray().size());
}

}  // namespace

LocalRootWatch::LocalRootWatch(Runner runner, RootSource currentRoot, ActiveCheck isActive, QObject *parent)
    : QObject(parent), m_runner(std::move(runner)), m_currentRoot(std::move(currentRoot)),
      m_isActive(std::move(isActive))
{
    // Changes to directories and to files both feed the same debounce path.
    m_watcher = new QFileSystemWatcher(this);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &LocalRootWatch::requestReconcile);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &LocalRootWatch::requestReconcile);

    // Single-shot, so each start() pushes the timeout back: a burst of changes yields a single
    // timeout one quiet period after the last change.
    m_debounce.setSingleShot(true);
    m_debounce.setInterval(kDefaultDebounceMs);
    connect(&m_debounce, &QTimer::timeout, this, &LocalRootWatch::onDebounceTimeout);
    m_period.setInterval(kDefaultPeriodMs);
    connect(&m_period, &QTimer::timeout, this, &LocalRootWatch::requestReconcile);
    // The finished signal is delivered on this object's thread, so onRunFinished touches the
    // watcher and timers safely from the GUI side.
    connect(&m_run, &QFutureWatcher<QJsonObject>::finished, this, &LocalRootWatch::onRunFinished);
}

LocalRootWatch::~LocalRootWatch()
{
    // The run owns its own state and store; waiting lets it close them before the program
    // (and its database) goes away. When the program quits the run has been told to stop at its
    // next file, and the wait ends with the quit's deadline whatever happens.
    m_run.disconnect(this);
    ProgramExit::waitForRun(m_run);
}

void LocalRootWatch::setIntervals(int debounceMs, int periodMs)
{
    m_debounce.setInterval(debounceMs);
    m_period.setInterval(periodMs);
}

void LocalRootWatch::start()
{
    // Only restarting the period timer when it is idle means repeated start() calls do not keep
    // postponing the periodic reconcile. The debounce start gives one reconcile after the quiet
    // period even with no change.
    watchRoot();
    if (!m_period.isActive())
        m_period.start();
    m_debounce.start();
}

void LocalRootWatch::requestReconcile()
{
    // While inactive, requests are dropped rather than queued; nothing runs until start() or a
    // later change.
    if (m_isActive())
        m_debounce.start();
}

void LocalRootWatch::onDebounceTimeout()
{
    // Checked again because the page may have changed during the quiet period.
    if (!m_isActive())
        return;
    if (m_running) {
        // Any number of timeouts during a run collapse into this one flag.
        m_wanted = true;
        return;
    }
    runReconcile();
}

void LocalRootWatch::runReconcile()
{
    m_running = true;
    // Cleared at launch, so only requests arriving during this run set it again.
    m_wanted = false;
    ++m_runCount;
    m_run.setFuture(QtConcurrent::run(m_runner));
}

void LocalRootWatch::onRunFinished()
{
    m_running = false;
    const QJsonObject result = m_run.result();
    recordOutcome(result);
    // The comparison is on exact strings: a root that differs only in letter case or a trailing
    // slash counts as changed.
    const bool sameRoot = result.value(QLatin1String("root")).toString() == m_currentRoot();
    if (result.value(QLatin1String("ok")).toBool()) {
        if (sameRoot) {
            QStringList folders;
            for (const QJsonValue &folder : result.value(QLatin1String("watchDirectories")).toArray())
                folders.append(folder.toString());
            // Folders no longer scanned, such as deleted or moved ones, lose their watch, and
            // newly scanned ones gain one.
            watchExactly(folders);
        } else {
            // The root changed while the run scanned the old one.
            watchExactly(QStringList());
            watchRoot();
            // The new root has not been scanned yet, so one more run is owed.
            m_wanted = true;
        }
        emit reconciled(result.value(QLatin1String("summary")).toObject());
    } else {
        // On failure the current watches stay as they are.
        emit reconcileFailed(result.value(QLatin1String("error")).toString());
    }
    if (m_wanted)
        runReconcile();
}

void LocalRootWatch::watchRoot()
{
    const QString root = m_currentRoot();
    // An empty or missing root watches nothing; the period timer still requests reconciles.
    if (!root.isEmpty() && QFileInfo(root).isDir())
        addWatches({root});
}

void LocalRootWatch::watchExactly(const QStringList &folders)
{
    QStringList wanted;
    QSet<QString> wantedSet;
    for (const QString &folder : folders) {
        wanted.append(absoluteFolder(folder));
        wantedSet.insert(wanted.last());
    }
    QStringList stale;
    for (const QString &watched : m_watcher->directories()) {
        if (!wantedSet.contains(watched))
            stale.append(watched);
    }
    if (!stale.isEmpty())
        m_watcher->removePaths(stale);
    addWatches(wanted);
}

void LocalRootWatch::addWatches(const QStringList &folders)
{
    const QStringList current = m_watcher->directories();
    QSet<QString> taken(current.begin(), current.end());
    QStringList fresh;
    for (const QString &folder : folders) {
        const QString absolute = absoluteFolder(folder);
        // Updating taken here also drops duplicates within the list itself. For example, with "/r"
        // already watched, {"/r", "/r/", "/r/a"} yields only "/r/a".
        if (!taken.contains(absolute) && QFileInfo(absolute).isDir()) {
            taken.insert(absolute);
            fresh.append(absolute);
        }
    }
    if (fresh.isEmpty())
        return;
    // addPaths returns the paths that could not be watched.
    const QStringList failed = m_watcher->addPaths(fresh);
    for (const QString &folder : failed)
        m_failedWatches.insert(folder);
    if (!failed.isEmpty()) {
        qWarning("Orvane Sign: %lld folder(s) of the local root cannot be watched (first: %s); changes there are "
                 "picked up by the periodic reconcile only. Raising fs.inotify.max_user_watches helps.",
                 qlonglong(failed.size()), qPrintable(failed.first()));
    }
}

void LocalRootWatch::recordOutcome(const QJsonObject &result)
{
    m_lastRunAt = QDateTime::currentDateTimeUtc();
    if (!result.value(QLatin1String("ok")).toBool()) {
        m_lastOutcome = QJsonObject{{QStringLiteral("ok"), false},
                                    {QStringLiteral("error"), result.value(QLatin1String("error")).toString()}};
        return;
    }
    const QJsonObject summary = result.value(QLatin1String("summary")).toObject();
    // List results are reported as their lengths, while purged and skippedTemp are already counts;
    // any missing key gives 0.
    m_lastOutcome = QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("imported"), arraySize(summary, "imported")},
        {QStringLiteral("renamed"), arraySize(summary, "renamed")},
        {QStringLiteral("restored"), arraySize(summary, "restored")},
        {QStringLiteral("missing"), arraySize(summary, "missing")},
        {QStringLiteral("purged"), summary.value(QLatin1String("purged")).toInt()},
        {QStringLiteral("skippedTemp"), summary.value(QLatin1String("skippedTemp")).toInt()},
        {QStringLiteral("errors"), arraySize(summary, "errors")},
    };
}

QStringList LocalRootWatch::watchedFolders() const { return m_watcher->directories(); }

QJsonObject LocalRootWatch::health() const
{
    // Failed folders that are watched by now (after a retry) no longer count.
    QStringList failed;
    const QStringList current = m_watcher->directories();
    const QSet<QString> watched(current.begin(), current.end());
    for (const QString &folder : m_failedWatches) {
        if (!watched.contains(folder))
            failed.append(folder);
    }
    failed.sort();
    // failedWatchCount is the full count while the array is capped. With 25 failed folders it
    // reports 25 and lists the first 20 in sorted order. lastReconcileAt is an empty string before
    // any run has finished.
    return QJsonObject{
        {QStringLiteral("watchedFolders"), int(current.size())},
        {QStringLiteral("failedWatchCount"), int(failed.size())},
        {QStringLiteral("failedWatches"), QJsonArray::fromStringList(failed.mid(0, kFailedWatchesShown))},
        {QStringLiteral("reconcileRunning"), m_running},
        {QStringLiteral("reconcileRuns"), m_runCount},
        {QStringLiteral("lastReconcileAt"),
         m_lastRunAt.isValid() ? m_lastRunAt.toString(Qt::ISODateWithMs) : QString()},
        {QStringLiteral("lastReconcile"), m_lastOutcome},
    };
}
