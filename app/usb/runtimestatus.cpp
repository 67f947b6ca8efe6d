/*
 * Builds the status object from the given counts plus the host's location, and caches one built
 * object behind a mutex so concurrent callers share it for under a second; fields such as
 * helperBackgroundRunning are always set to the same value.
 */
#include "usb/runtimestatus.h"

#include "usb/nativehostclient.h"
#include "deployment.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>

namespace RuntimeStatus {

namespace {

QMutex g_cacheLock;
QJsonObject g_cached;
QElapsedTimer g_cachedAge;

}  // namespace

QJsonObject build(const Counts &counts)
{
    const QString host = NativeHostClient::hostPath();
    return QJsonObject{
        {QStringLiteral("helperAvailable"), !host.isEmpty()},
        {QStringLiteral("helperBackgroundRunning"), true},
        {QStringLiteral("helperRuntime"), QStringLiteral("next")},
        {QStringLiteral("helperRuntimeVersion"), QString::fromLatin1(Deployment::kApplicationVersion)},
        {QStringLiteral("helperRuntimePath"), host.isEmpty() ? QString() : QFileInfo(host).absolutePath()},
        {QStringLiteral("usbSignBatchNative"), true},
        {QStringLiteral("storedPinAvailable"), counts.savedPinCount > 0},
        {QStringLiteral("savedPinCount"), counts.savedPinCount},
        {QStringLiteral("pendingMirrorCount"), counts.pendingMirrorCount},
        {QStringLiteral("failedMirrorCount"), counts.failedMirrorCount},
    };
}

QJsonObject cached(const std::function<Counts()> &countsNow)
{
    QMutexLocker lock(&g_cacheLock);
    // Under 1000 ms the object is reused; at 1000 ms or more, or after invalidate, countsNow runs
    // while the lock is held, so a second caller waits and then receives the fresh object.
    if (g_cachedAge.isValid() && g_cachedAge.elapsed() < 1000)
        return g_cached;
    g_cached = build(countsNow());
    g_cachedAge.start();
    return g_cached;
}

void clearCacheForTesting()
{
    QMutexLocker lock(&g_cacheLock);
    g_cachedAge.invalidate();
}

}  // namespace RuntimeStatus
