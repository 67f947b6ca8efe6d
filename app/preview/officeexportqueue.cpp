/*
 * Runs the app's Office exports one at a time on a private pool of one thread, while each caller
 * blocks on a promise for its result. Each run() registers a cancel flag under the lock before
 * queuing its task, and removes it once the answer has come, so cancelAll() reaches both the
 * running export and those still waiting. A task whose turn comes finds the flag set, the target
 * already made, or runs OfficeExporter with the flag to poll.
 */
#include "preview/officeexportqueue.h"

#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <future>

OfficeExportQueue::OfficeExportQueue()
{
    // One thread keeps at most one export running at a time.
    m_pool.setMaxThreadCount(1);
}

OfficeExportQueue &OfficeExportQueue::instance()
{
    static OfficeExportQueue queue;
    return queue;
}

OfficeExportQueue::Result OfficeExportQueue::run(const QString &source, const QString &target, const QString &kind,
                                                 const OfficeExporter::Limits &limits)
{
    // Shared with the task, so it lives until both the task and this caller are done with it.
    auto cancelled = std::make_shared<std::atomic_bool>(false);
    {
        QMutexLocker lock(&m_lock);
        m_cancelFlags.push_back(cancelled);
    }
    // A promise, not a QFuture: waiting on a QFuture may run a task that has not started yet
    // on the waiting thread, which would make two exports at once.
    auto done = std::make_shared<std::promise<Result>>();
    std::future<Result> answer = done->get_future();
    // Everything captured by value; the flag is looked at only when this task's turn comes, and
    // only real runs increment m_started.
    m_pool.start([this, done, cancelled, source, target, kind, limits] {
        Result result;
        if (cancelled->load()) {
            result.exported.cancelled = true;
            result.exported.message = QStringLiteral("The export was cancelled.");
        } else if (QFileInfo(target).isFile() && QFileInfo(target).size() > 0) {
            result.exported.ok = true;
            result.alreadyThere = true;
        } else {
            ++m_started;
            result.exported = OfficeExporter::exportToPdf(source, target, kind, limits, cancelled.get());
        }
        done->set_value(result);
    });

    // While this thread blocks, releaseThread lets the global pool start another in its place;
    // reserveThread takes the slot back before returning.
    QThreadPool *global = QThreadPool::globalInstance();
    const bool onGlobalPool = global->contains(QThread::currentThread());
    if (onGlobalPool)
        global->releaseThread();
    const Result result = answer.get();
    if (onGlobalPool)
        global->reserveThread();
    forget(cancelled);
    return result;
}

void OfficeExportQueue::cancelAll()
{
    QMutexLocker lock(&m_lock);
    for (const std::shared_ptr<std::atomic_bool> &flag : m_cancelFlags)
        flag->store(true);
}

void OfficeExportQueue::forget(const std::shared_ptr<std::atomic_bool> &flag)
{
    QMutexLocker lock(&m_lock);
    m_cancelFlags.erase(std::remove(m_cancelFlags.begin(), m_cancelFlags.end(), flag), m_cancelFlags.end());
}
