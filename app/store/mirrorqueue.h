#pragma once
// The mirror queue: the durable list of signed artifacts to bring from the service into the
// local root, with their statuses (QUEUED, RUNNING, MIRRORED, FAILED, ACKNOWLEDGED,
// EXPIRED_PURGED) and the counts the page shows. The download itself is ArtifactMirror's.
//
// Used on its store's thread. Failures are thrown as std::runtime_error carrying an
// ORVANE_SIGN_* code or the SQL driver's text.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

class LocalStoreConnection;

class MirrorQueue
{
public:
    explicit MirrorQueue(LocalStoreConnection &db) : m_db(db) {}

    QJsonObject enqueueMirrorItem(const QJsonObject &record);
    QJsonObject getMirrorItem(const QString &idOrArtifactId);
    QJsonObject updateMirrorItem(const QString &idOrArtifactId, const QJsonObject &patch);
    QJsonArray listActiveMirrorItems();
    QJsonObject mirrorCounts();

private:
    LocalStoreConnection &m_db;
};
