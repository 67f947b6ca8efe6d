#pragma once
// Where the service's artifacts lie on this computer: the record of each file the mirror
// wrote, the resolution of an artifact through every source that may know its file (that
// record, the mirror queue, the versions, the expected path), removing an artifact's file, and
// showing it in the file manager.
//
// Used on its store's thread. Failures are thrown as orvane::Failure carrying an
// ORVANE_SIGN_* code or the SQL driver's text; a reveal reports its failure in its result.

#include "store/artifactlocation.h"
#include "store/artifactrecord.h"

#include <QJsonObject>
#include <QString>

class QSqlQuery;

class LocalFilePlacement;
class LocalRoot;
class LocalStoreConnection;
class MirrorQueue;

class LocalArtifacts
{
public:
    LocalArtifacts(LocalStoreConnection &db, const LocalRoot &root, MirrorQueue &queue,
                   LocalFilePlacement &placement)
        : m_db(db), m_root(root), m_queue(queue), m_placement(placement)
    {
    }

    void recordArtifact(const ArtifactRecord &record);
    // Tries the sources in order (the artifact's record, its queue row, the version with its
    // id as server version, the current version of the server document, the expected relative
    // path) until one has the file, non-empty and inside the root.
    ArtifactLocation artifactStatus(const QString &artifactId, const QString &expectedRelativePath,
                                    const QString &serverDocumentId);
    QJsonObject removeArtifact(const QString &artifactId);
    QJsonObject removeDocumentArtifacts(const QString &documentId, const QString &artifactId);
    QJsonObject openArtifactFolder(const QString &artifactId, const QString &expectedRelativePath,
                                   const QString &serverDocumentId);
    // ok, selected, error, message, nativeError.
    static QJsonObject revealFile(const QString &path);

private:
    // What a source says of the artifact's file.
    struct Place
    {
        QString path;
        QString relativePath;
        QString kind;
    };
    // Reads path, relative_path and kind.
    static Place readPlace(const QSqlQuery &query);
    ArtifactCandidate checkArtifactCandidate(const QString &artifactId, const Place &place, const QString &source,
                                             const QString &failingStatus) const;

    LocalStoreConnection &m_db;
    const LocalRoot &m_root;
    MirrorQueue &m_queue;
    LocalFilePlacement &m_placement;
};
