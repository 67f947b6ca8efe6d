/*
 * Holds the quit as process-wide state: an atomic flag read without a lock and a deadline guarded
 * by a mutex. begin sets both under the lock only once, so a second call keeps the first deadline.
 * It then signals the tracked children. During a quit, waitForRun polls a worker in 10 ms steps
 * instead of blocking on it.
 */
#include "base/programexit.h"

#include "childlifetime.h"

#include <QFutureWatcherBase>
#include <QMutex>
#include <QThread>

#include <atomic>
#include <csignal>

namespace {

std::atomic<bool> g_underway{false};
QMutex g_deadlineLock;
QDeadlineTimer g_deadline(QDeadlineTimer::Forever);

}  // namespace

namespace ProgramExit {

void begin()
{
    {
        const QMutexLocker lock(&g_deadlineLock);
        if (g_underway.load())
            return;
        g_deadline = QDeadlineTimer(kWindDownMs);
        g_underway.store(true);
    }
    // The children hear of it at once; their owners notice them end within one wait step.
    orvane::process::signalTrackedChildren(SIGTERM);
}

bool isUnderway() { return g_underway.load(std::memory_order_relaxed); }

QDeadlineTimer deadline()
{
    const QMutexLocker lock(&g_deadlineLock);
    return g_deadline;
}

qint64 remainingMs()
{
    const QDeadlineTimer end = deadline();
    return end.isForever() ? -1 : end.remainingTime();
}

void waitForRun(QFutureWatcherBase &run)
{
    if (!isUnderway()) {
        run.waitForFinished();
        return;
    }
    constexpr int kStepMs = 10;
    // A deadline already past reports 0, which ends the loop even while the run still goes.
    while (run.isRunning() && remainingMs() > 0)
        QThread::msleep(kStepMs);
}

void resetForTesting()
{
    const QMutexLocker lock(&g_deadlineLock);
    g_underway.store(false);
    g_deadline = QDeadlineTimer(QDeadlineTimer::Forever);
}

}  // namespace ProgramExit
