#include "bridge/bridgeworkerpools.h"

#include <QThreadPool>

namespace {

// The exclusive "usb:" calls run one at a time; diagnostics may run beside them.
constexpr int kUsbThreads = 3;
// PDF tools are exclusive: one runs at a time.
constexpr int kPdfToolThreads = 1;

QThreadPool *makePool(int threads)
{
    auto *pool = new QThreadPool;
    pool->setMaxThreadCount(threads);
    return pool;
}

QThreadPool *usbPool()
{
    static QThreadPool *const pool = makePool(kUsbThreads);
    return pool;
}

QThreadPool *pdfToolPool()
{
    static QThreadPool *const pool = makePool(kPdfToolThreads);
    return pool;
}

}  // namespace

QThreadPool *BridgeWorkerPools::poolFor(const QString &method)
{
    if (method.startsWith(QLatin1String("usb:")))
        return usbPool();
    if (method == QLatin1String("sign:runPdfTool"))
        return pdfToolPool();
    return QThreadPool::globalInstance();
}

bool BridgeWorkerPools::waitForDone(const QDeadlineTimer &deadline)
{
    for (QThreadPool *pool : {usbPool(), pdfToolPool(), QThreadPool::globalInstance()}) {
        if (!pool->waitForDone(deadline.isForever() ? -1 : int(qMax<qint64>(0, deadline.remainingTime()))))
            return false;
    }
    return true;
}
