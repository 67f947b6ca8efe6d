#include "store/hashingpool.h"

#include <QThread>
#include <QThreadPool>

namespace {

QThreadPool *makeHashingPool()
{
    auto *pool = new QThreadPool;
    pool->setMaxThreadCount(qMax(2, QThread::idealThreadCount()));
    return pool;
}

}  // namespace

QThreadPool *catalogueHashingPool()
{
    // Never destroyed: work still finishing while the process exits may reach for it.
    static QThreadPool *const pool = makeHashingPool();
    return pool;
}
