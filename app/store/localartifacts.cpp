// LocalArtifacts: the record of written artifacts, where an artifact lies on this computer,
// removing artifacts and showing them in the file manager.
#include "store/localartifacts.h"
#include "store/localfileplacement.h"
#include "store/localroot.h"
#include "store/localstore_values.h"
#include "store/localstoreconnection.h"
#include "store/mirrorqueue.h"

#include "store/filereveal.h"
#include "store/localpathrules.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSqlQuery>
#include <QStringList>

using localstore::nowText;
using localstore::nullableText;
using localstore::orDefault;
using localstore::stringOf;
using localstore::text;

namespace {

// Error code and message for an artifact that cannot be shown, the same pair FileReveal reports
// for an unusable path.
const QString kNotAvailable = QStringLiteral("ORVANE_SIGN_LOCAL_ARTIFACT_NOT_AVAILABLE");
const QString kNotAvailableMessage = QStringLiteral("The exact local artifact is not available.");

// Made absolute against the current directory, then stripped of . and .. segments and doubled
// separators; this is lexical only, and links are not resolved.
QString cleanAbsolute(const QString &path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

}  // namespace

// Every place query selects path, relative_path and kind, in that order.
LocalArtifacts::Place LocalArtifacts::readPlace(const QSqlQuery &query)
{
    return Place{query.value(0).toString(), query.value(1).toString(), query.value(2).toString()};
}

// Upsert keyed by artifact_id: a second record for the same id overwrites every column. The
// relative path is recomputed from the cleaned path, and kind defaults to other.
void LocalArtifacts::recordArtifact(const ArtifactRecord &record)
{
    const QString path = cleanAbsolute(record.path);
    m_db.run(QStringLiteral("INSERT INTO local_artifacts (artifact_id, path, relative_path, sha256, kind, document_id, "
                            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(artifact_id) DO UPDATE SET "
                            "path = excluded.path, relative_path = excluded.relative_path, sha256 = excluded.sha256, "
                            "kind = excluded.kind, document_id = excluded.document_id, updated_at = excluded.updated_at"),
             {text(record.artifactId), path, text(LocalPathRules::relativePath(m_root.resolved(), path)),
              nullableText(record.sha256), orDefault(record.kind, QStringLiteral("other")),
              nullableText(record.documentId), nowText()});
}

// Starts at failingStatus, which is kept when the place has no path. Otherwise LOCAL needs a path
// inside the root that names a regular file of at least one byte; anything else is MISSING with
// FILE_NOT_FOUND or OUTSIDE_LOCAL_ROOT. A stored relative path is kept and only derived when empty
// and inside the root.
ArtifactCandidate LocalArtifacts::checkArtifactCandidate(const QString &artifactId, const Place &place,
                                                         const QString &source, const QString &failingStatus) const
{
    ArtifactCandidate candidate;
    candidate.artifactId = artifactId;
    candidate.status = failingStatus;
    candidate.relativePath = QDir::fromNativeSeparators(place.relativePath);
    candidate.kind = place.kind;
    candidate.resolutionSource = source;
    if (place.path.isEmpty())
        return candidate;
    const QString root = m_root.resolved();
    const QString absolute = cleanAbsolute(place.path);
    const bool inside = LocalPathRules::staysInsideRoot(root, absolute);
    candidate.path = absolute;
    if (place.relativePath.isEmpty() && inside)
        candidate.relativePath = LocalPathRules::relativePath(root, absolute);
    const QFileInfo file(absolute);
    if (inside && file.isFile() && file.size() > 0) {
        candidate.status = QStringLiteral("LOCAL");
        return candidate;
    }
    candidate.reason = inside ? QStringLiteral("FILE_NOT_FOUND") : QStringLiteral("OUTSIDE_LOCAL_ROOT");
    candidate.status = QStringLiteral("MISSING");
    return candidate;
}

// Tries its sources in a fixed order and answers with the first LOCAL candidate. Example: for an
// artifact whose recorded file was deleted but whose mirror queue path exists, the answer comes
// from mirror_queue, and the local_artifact candidate stays in candidates.
ArtifactLocation LocalArtifacts::artifactStatus(const QString &artifactId, const QString &expectedRelativePath,
                                                const QString &serverDocumentId)
{
    ArtifactLocation location;
    location.answer.artifactId = artifactId;
    location.answer.status = QStringLiteral("UNKNOWN");
    // With all three keys empty, nothing is looked up: the answer is UNKNOWN with no candidates.
    if (artifactId.isEmpty() && expectedRelativePath.isEmpty() && serverDocumentId.isEmpty())
        return location;

    // Returns true when the candidate is the answer; otherwise remembers it as tried.
    auto check = [&](const std::optional<Place> &place, const char *source, const QString &failingStatus) {
        if (!place)
            return false;
        const ArtifactCandidate candidate =
            checkArtifactCandidate(artifactId, *place, QString::fromLatin1(source), failingStatus);
        if (candidate.status == QLatin1String("LOCAL")) {
            location.answer = candidate;
            return true;
        }
        location.candidates.append(candidate);
        return false;
    };

    // The recorded artifact row is tried first; an empty artifactId still runs the query.
    if (check(m_db.first(QStringLiteral("SELECT path, relative_path, kind FROM local_artifacts WHERE artifact_id = ?"),
                         {artifactId}, readPlace),
              "local_artifact", QStringLiteral("MISSING")))
        return location;

    // The queue item's own status is reported only when the item has no local path; a queued path
    // that is not usable gives MISSING.
    const std::optional<MirrorItem> queued = m_queue.getMirrorItem(artifactId);
    if (queued
        && check(Place{queued->localPath, queued->relativePath, queued->outputKind}, "mirror_queue",
                 orDefault(queued->status, QStringLiteral("UNKNOWN"))))
        return location;

    // The newest local version that carries this id as its server version.
    if (check(m_db.first(QStringLiteral("SELECT path, relative_path, kind FROM local_versions "
                                        "WHERE server_version_id = ? ORDER BY created_at DESC LIMIT 1"),
                         {artifactId}, readPlace),
              "server_version", QStringLiteral("MISSING")))
        return location;

    // Binding artifactId twice lets an empty id match any current version of that server document;
    // the most recently updated document wins.
    if (!serverDocumentId.isEmpty()
        && check(m_db.first(QStringLiteral("SELECT v.path, v.relative_path, v.kind FROM local_documents d JOIN "
                                           "local_versions v ON v.id = d.current_version_id WHERE "
                                           "d.server_document_id = ? AND (? = '' OR v.server_version_id = ?) "
                                           "ORDER BY d.updated_at DESC LIMIT 1"),
                            {serverDocumentId, text(artifactId), text(artifactId)}, readPlace),
                 "server_document", QStringLiteral("MISSING")))
        return location;

    // The caller's expected relative path, joined to the root and checked like any stored place.
    if (!expectedRelativePath.isEmpty()) {
        const QString relative = QDir::fromNativeSeparators(expectedRelativePath);
        if (check(Place{QDir(m_root.resolved()).filePath(relative), relative, QString()}, "expected_relative_path",
                  QStringLiteral("UNKNOWN")))
            return location;
    }

    // The fallback answer is the first source that knew the artifact, for example the
    // local_artifacts row even when later sources also failed.
    if (!location.candidates.isEmpty())
        location.answer = location.candidates.first();
    location.unresolved = true;
    return location;
}

// Only an artifact resolved as LOCAL with a path is removed; otherwise its status JSON is returned
// and its row kept. Once removeFile returns, the row is deleted whatever status it reports.
QJsonObject LocalArtifacts::removeArtifact(const QString &artifactId)
{
    const ArtifactLocation location = artifactStatus(artifactId, QString(), QString());
    const QString &path = location.answer.path;
    if (!location.isLocal() || path.isEmpty())
        return location.toJson();
    QJsonObject result = m_placement.removeFile(path);
    m_db.run(QStringLiteral("DELETE FROM local_artifacts WHERE artifact_id = ?"), {artifactId});
    result.insert(QStringLiteral("artifactId"), artifactId);
    result.insert(QStringLiteral("kind"), location.answer.kind);
    return result;
}

QJsonObject LocalArtifacts::removeDocumentArtifacts(const QString &documentId, const QString &artifactId)
{
    // Artifacts of the document plus the one named; a row matching both conditions is returned
    // once.
    const QStringList ids = m_db.rows(QStringLiteral("SELECT artifact_id FROM local_artifacts WHERE document_id = ? "
                                                     "OR artifact_id = ?"),
                                      {text(documentId), text(artifactId)},
                                      [](const QSqlQuery &query) { return query.value(0).toString(); });
    int removed = 0;
    int movedToDeleted = 0;
    int kept = 0;
    int missing = 0;
    QJsonArray artifacts;
    for (const QString &id : ids) {
        const QJsonObject result = removeArtifact(id);
        // Each result adds 1 to at most one counter; statuses other than the four counted appear
        // only in artifacts.
        const QString status = stringOf(result, "status");
        removed += status == QLatin1String("REMOVED");
        movedToDeleted += status == QLatin1String("MOVED_TO_DELETED");
        kept += status == QLatin1String("KEPT");
        missing += status == QLatin1String("MISSING");
        artifacts.append(result);
    }
    return QJsonObject{
        {QStringLiteral("documentId"), documentId},
        {QStringLiteral("removed"), removed},
        {QStringLiteral("movedToDeleted"), movedToDeleted},
        {QStringLiteral("kept"), kept},
        {QStringLiteral("missing"), missing},
        {QStringLiteral("artifacts"), artifacts},
    };
}

// Copies FileReveal's result into JSON. nativeError is widened to qint64 for the JSON number, and
// error and message appear only on failure.
QJsonObject LocalArtifacts::revealFile(const QString &path)
{
    const FileReveal::Result result = FileReveal::reveal(path);
    QJsonObject reveal{
        {QStringLiteral("ok"), result.ok},
        {QStringLiteral("selected"), result.selected},
        {QStringLiteral("nativeError"), qint64(result.nativeError)},
        {QStringLiteral("nativeErrorText"), result.nativeErrorText},
    };
    if (!result.ok) {
        reveal.insert(QStringLiteral("error"), result.error);
        reveal.insert(QStringLiteral("message"), result.message);
    }
    return reveal;
}

QJsonObject LocalArtifacts::openArtifactFolder(const QString &artifactId, const QString &expectedRelativePath,
                                               const QString &serverDocumentId)
{
    const ArtifactLocation location = artifactStatus(artifactId, expectedRelativePath, serverDocumentId);
    const ArtifactCandidate &answer = location.answer;
    const QString &path = answer.path;
    const QFileInfo file(path);
    // Local requires the resolved answer to be LOCAL and, checked again at this moment, a path
    // inside the root that names a file.
    const bool local = location.isLocal() && !path.isEmpty()
        && LocalPathRules::staysInsideRoot(m_root.resolved(), path) && file.isFile();
    // path is reported even when it is empty or outside the root.
    QJsonObject result{{QStringLiteral("path"), path}};
    // Only a candidate has a resolution source: no source knew the artifact otherwise.
    if (!answer.resolutionSource.isEmpty())
        result.insert(QStringLiteral("resolutionSource"), answer.resolutionSource);
    // When not local, nothing is shown, and status says what the lookup found.
    if (!local) {
        result.insert(QStringLiteral("opened"), false);
        result.insert(QStringLiteral("error"), kNotAvailable);
        result.insert(QStringLiteral("message"), kNotAvailableMessage);
        result.insert(QStringLiteral("status"), answer.status);
        return result;
    }
    const FileReveal::Result reveal = FileReveal::reveal(path);
    result.insert(QStringLiteral("opened"), reveal.ok);
    result.insert(QStringLiteral("folder"), file.absolutePath());
    // nativeError is reported here only on failure, unlike revealFile, which always includes it.
    if (reveal.ok) {
        result.insert(QStringLiteral("selected"), reveal.selected);
    } else {
        result.insert(QStringLiteral("error"), reveal.error);
        result.insert(QStringLiteral("message"), reveal.message);
        result.insert(QStringLiteral("nativeError"), qint64(reveal.nativeError));
        result.insert(QStringLiteral("status"), QStringLiteral("LOCAL"));
    }
    return result;
}
