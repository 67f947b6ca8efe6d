#pragma once

#include "preview/officeexporter.h"

#include <QMutex>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <vector>

// The app's Office exports run here, one at a time, on a thread of their own: an export takes
// seconds to minutes and much memory, and on the global pool it would hold a thread that "usb:"
// calls and every other bridge worker need. A caller on a global pool thread gives that thread
// back to the pool while it waits, so waiting for an export never starves other work either.
//
// run() may be called from any thread and blocks until its export ends. cancelAll() (any
// thread; the application calls it when it quits) kills the running export and fails every
// waiting one as cancelled; exports asked for afterwards run as usual.
class OfficeExportQueue
{
public:
    struct Result
    {
        OfficeExporter::Result exported;
        // The target was already there when this export's turn came (another export of the
        // same content made it meanwhile): nothing was run.
        bool alreadyThere = false;
    };

    static OfficeExportQueue &instance();

    Result run(const QString &source, const QString &target, const QString &kind,
               const OfficeExporter::Limits &limits = OfficeExporter::Limits());
    void cancelAll();

    // Exports that have started in this process (tests count them).
    int startedCount() const { return m_started.load(); }

private:
    OfficeExportQueue();
    void forget(const std::shared_ptr<std::atomic_bool> &flag);

    QThreadPool m_pool;
    QMutex m_lock;
    std::vector<std::shared_ptr<std::atomic_bool>> m_cancelFlags;   // of every export not yet ended
    std::atomic<int> m_started{0};
};
