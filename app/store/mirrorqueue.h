#pragma once
// The mirror queue: the durable list of signed artifacts to bring from the service into the
// local root, with their statuses (QUEUED, RUNNING, MIRRORED, FAILED, ACKNOWLEDGED,
// EXPIRED_PURGED) and the counts the page shows. The download itself is ArtifactMirror's.
//
// Used on its store's thread. Failures are thrown as orvane::Failure carrying an
// ORVANE_SIGN_* code or the SQL driver's text.

#include "store/mirroritem.h"

#include <QList>
#include <QString>

#include <optional>

class LocalStoreConnection;

class MirrorQueue
{
public:
    explicit MirrorQueue(LocalStoreConnection &db) : m_db(db) {}

    // Inserts the item or refreshes its row: a row already ACKNOWLEDGED comes back untouched,
    // and one EXPIRED_PURGED keeps that status. Returns the stored row.
    MirrorItem enqueueMirrorItem(const MirrorItem &record);
    std::optional<MirrorItem> getMirrorItem(const QString &idOrArtifactId);
    // Throws ORVANE_SIGN_MIRROR_QUEUE_ITEM_NOT_FOUND for an unknown item.
    MirrorItem updateMirrorItem(const QString &idOrArtifactId, const MirrorItemPatch &patch);
    // QUEUED, RUNNING, MIRRORED and FAILED items, oldest first.
    QList<MirrorItem> listActiveMirrorItems();
    MirrorCounts mirrorCounts();

private:
    LocalStoreConnection &m_db;
};
