#pragma once

#include <QDateTime>
#include <QFutureWatcher>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <functional>

class QFileSystemWatcher;

// Keeps the catalogue in step with the local folder while the workspace shows. A change in
// a watched folder restarts a quiet period (1200 ms) after which one reconcile runs on a
// worker thread; a period timer (120 s) catches what the watcher missed. At most one
// reconcile runs at a time, and any number of requests during a run add exactly one more.
//
// The watched folders are the local root and the folders the last reconcile scanned. A
// folder the system refuses to watch (the inotify limit) is logged and counted in health(),
// and the period timer still picks up its changes.
class LocalRootWatch : public QObject
{
    Q_OBJECT
public:
    // Runs on a worker thread with objects of its own; gives the reconcile result: ok, root,
    // summary and watchDirectories, or ok false with error.
    using Runner = std::function<QJsonObject()>;
    using RootSource = std::function<QString()>;
    using ActiveCheck = std::function<bool()>;

    LocalRootWatch(Runner runner, RootSource currentRoot, ActiveCheck isActive, QObject *parent = nullptr);
    ~LocalRootWatch() override;

    void setIntervals(int debounceMs, int periodMs);
    // The workspace opened: watch the root, start the period timer and the quiet period.
    void start();
    // A change was seen: restart the quiet period (only while active).
    void requestReconcile();

    bool isRunning() const { return m_running; }
    int runCount() const { return m_runCount; }
    QStringList watchedFolders() const;
    // Watched folders, failed watches, and the time and outcome of the last reconcile.
    QJsonObject health() const;

signals:
    void reconciled(const QJsonObject &summary);
    void reconcileFailed(const QString &error);

private:
    void onDebounceTimeout();
    void runReconcile();
    void onRunFinished();
    void watchRoot();
    void watchExactly(const QStringList &folders);
    void addWatches(const QStringList &folders);
    void recordOutcome(const QJsonObject &result);

    Runner m_runner;
    RootSource m_currentRoot;
    ActiveCheck m_isActive;
    QFileSystemWatcher *m_watcher = nullptr;
    QTimer m_debounce;
    QTimer m_period;
    QFutureWatcher<QJsonObject> m_run;
    bool m_running = false;
    bool m_wanted = false;
    int m_runCount = 0;

    QSet<QString> m_failedWatches;
    QDateTime m_lastRunAt;
    QJsonObject m_lastOutcome;
};
