#pragma once

#include <QJsonObject>

#include <functional>

// The runtime status object of the USB/eID side (helper found, stored PINs, mirror queue),
// shared by the status, the diagnostics and the heartbeat. Building it looks for the helper
// and reads the catalogue, so a built object is reused for up to 999 ms by every thread.
namespace RuntimeStatus {

struct Counts
{
    int savedPinCount = 0;
    qint64 pendingMirrorCount = 0;
    qint64 failedMirrorCount = 0;
};

// The object for `counts`, with the helper's presence and folder filled in.
QJsonObject build(const Counts &counts);

// The cached object when it is younger than one second, else `countsNow()` built afresh.
QJsonObject cached(const std::function<Counts()> &countsNow);

// Forgets the cached object (tests that change the stored PINs between two reads).
void clearCacheForTesting();

}  // namespace RuntimeStatus
