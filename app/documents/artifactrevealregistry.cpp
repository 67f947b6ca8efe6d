/*
 * Keeps the process-wide table behind ArtifactRevealRegistry's static methods: a mutex-guarded
 * hash from operation id to a shared atomic flag. lookup hands out the shared pointer, so a worker
 * polls its flag without the lock, and unregisterOperation drops only the table's copy while
 * holders keep theirs alive.
 */
#include "documents/artifactrevealregistry.h"

#include <QHash>
#include <QMutex>

#include <algorithm>

namespace {

QMutex g_lock;
QHash<QString, ArtifactRevealRegistry::CancelFlag> g_operations;

bool isIdCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' || u == u'-';
}

} // namespace

bool ArtifactRevealRegistry::isValidOperationId(const QString &operationId)
{
    if (operationId.isEmpty() || operationId.size() > kMaxOperationIdLength)
        return false;
    // Only ASCII letters and digits count, so an id with accented or non-Latin letters is refused.
    return std::all_of(operationId.cbegin(), operationId.cend(), isIdCharacter);
}

bool ArtifactRevealRegistry::registerOperation(const QString &operationId)
{
    if (!isValidOperationId(operationId))
        return false;
    QMutexLocker lock(&g_lock);
    // A duplicate is refused rather than replaced, so the flag an earlier lookup returned stays
    // the one that cancel sets.
    if (g_operations.contains(operationId))
        return false;
    g_operations.insert(operationId, std::make_shared<std::atomic<bool>>(false));
    return true;
}

ArtifactRevealRegistry::CancelFlag ArtifactRevealRegistry::lookup(const QString &operationId)
{
    QMutexLocker lock(&g_lock);
    return g_operations.value(operationId);
}

bool ArtifactRevealRegistry::cancel(const QString &operationId)
{
    QMutexLocker lock(&g_lock);
    const CancelFlag flag = g_operations.value(operationId);
    if (!flag)
        return false;
    flag->store(true);
    return true;
}

void ArtifactRevealRegistry::cancelAll()
{
    QMutexLocker lock(&g_lock);
    for (const CancelFlag &flag : std::as_const(g_operations))
        flag->store(true);
}

void ArtifactRevealRegistry::unregisterOperation(const QString &operationId)
{
    QMutexLocker lock(&g_lock);
    g_operations.remove(operationId);
}
