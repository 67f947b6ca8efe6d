// LocalStore: the mirror queue, the record of written artifacts, where an artifact lies on
// this computer, removing artifacts and showing them in the file manager.
#include "store/localstore.h"
#include "store/localstore_values.h"

#include "store/filereveal.h"
#include "store/localpathrules.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

using localstore::nullableText;
using localstore::stringOf;
using localstore::stringOr;
using localstore::text;

namespace {

// The error openArtifactFolder returns when the artifact does not resolve to an existing local
// file inside the root.
const QString kNotAvailable = QStringLiteral("ORVANE_SIGN_LOCAL_ARTIFACT_NOT_AVAILABLE");
const QString kNotAvailableMessage = QStringLiteral("The exact local artifact is not available.");

// A relative path is taken against the current working directory, and "." and ".." are removed.
// Links are not followed, unlike the resolved root.
QString cleanAbsolute(const QString &path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// A string value passes through unchanged, even an empty one. A missing key, a null or any other
// type becomes a null QString variant, which the query binds as SQL NULL.
QVariant nullableColumn(const QJsonObject &row, const char *key)
{
    const QJsonValue value = row.value(QLatin1String(key));
    return value.isString() ? QVariant(value.toString()) : QVariant(QMetaType::fromType<QString>());
}

}  // namespace

QJsonObject LocalStore::getMirrorItem(const QString &idOrArtifactId)
{
    // Finds a row whose id or artifact_id matches. It returns an empty object when no row matches,
    // and only a found row goes through trimMirrorItem.
    const QJsonObject row = firstRow(QStringLiteral("SELECT * FROM mirror_queue WHERE id = ? OR artifact_id = ? LIMIT 1"),
                                     {idOrArtifactId, idOrArtifactId});
    return row.isEmpty() ? row : trimMirrorItem(row);
}

QJsonObject LocalStore::enqueueMirrorItem(const QJsonObject &record)
{
    // The queue id is the record's id, or its artifactId when there is no id. The lookup below can
    // also find a row whose artifact_id equals that id.
    const QString id = stringOr(record, "id", stringOf(record, "artifactId"));
    const QJsonObject existing = getMirrorItem(id);
    // An ACKNOWLEDGED item is returned as it is stored, and nothing is written.
    if (stringOf(existing, "status") == QLatin1String("ACKNOWLEDGED"))
        return existing;
    // A stored local_version_id means the file was already mirrored; this picks the status a fresh
    // insert would get.
    const bool hasLocalVersion = !stringOf(existing, "local_version_id").isEmpty();
    const QString now = nowText();
    // A new row takes attempts from any existing row, or 0, and an empty last_error. On conflict
    // the server-given columns are overwritten. local_version_id, local_path, mirrored_sha256,
    // attempts and created_at are not in the update set, so they keep their stored values, and a
    // stored server_job_id wins over the new one. ACKNOWLEDGED and EXPIRED_PURGED keep their
    // status, a mirrored row becomes MIRRORED, anything else gets QUEUED or MIRRORED as computed
    // above, and last_error is cleared.
    run(QStringLiteral(
            "INSERT INTO mirror_queue (id, artifact_id, local_document_id, server_document_id, server_version_id, "
            "download_url, expected_sha256, relative_path, output_kind, document_status, mime_type, local_version_id, "
            "local_path, mirrored_sha256, status, attempts, last_error, server_job_id, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
            "artifact_id = excluded.artifact_id, local_document_id = excluded.local_document_id, "
            "server_document_id = excluded.server_document_id, server_version_id = excluded.server_version_id, "
            "download_url = excluded.download_url, expected_sha256 = excluded.expected_sha256, "
            "relative_path = excluded.relative_path, output_kind = excluded.output_kind, "
            "document_status = excluded.document_status, mime_type = excluded.mime_type, "
            "server_job_id = COALESCE(mirror_queue.server_job_id, excluded.server_job_id), "
            "status = CASE WHEN mirror_queue.status IN ('ACKNOWLEDGED', 'EXPIRED_PURGED') THEN mirror_queue.status "
            "WHEN mirror_queue.local_version_id IS NOT NULL THEN 'MIRRORED' ELSE excluded.status END, "
            "last_error = '', updated_at = excluded.updated_at"),
        {id,
         stringOr(record, "artifactId", id),
         text(stringOf(record, "localDocumentId")),
         text(stringOf(record, "serverDocumentId")),
         text(stringOf(record, "serverVersionId")),
         text(stringOf(record, "downloadUrl")),
         text(stringOf(record, "expectedSha256")),
         text(stringOf(record, "relativePath")),
         stringOr(record, "outputKind", QStringLiteral("SIGNED")),
         stringOr(record, "documentStatus", QStringLiteral("SIGNED")),
         stringOr(record, "mimeType", QStringLiteral("application/pdf")),
         nullableColumn(existing, "local_version_id"),
         nullableColumn(existing, "local_path"),
         nullableColumn(existing, "mirrored_sha256"),
         hasLocalVersion ? QStringLiteral("MIRRORED") : QStringLiteral("QUEUED"),
         existing.value(QLatin1String("attempts")).toInteger(0),
         nullableText(stringOr(record, "serverJobId", stringOf(existing, "server_job_id"))),
         now,
         now});
    // Reads the row back so the caller gets it as the conflict rules left it, trimmed.
    return getMirrorItem(id);
}

QJsonObject LocalStore::updateMirrorItem(const QString &idOrArtifactId, const QJsonObject &patch)
{
    // The same lookup as getMirrorItem but untrimmed, so every stored column can be carried over
    // into the UPDATE.
    const QJsonObject stored = firstRow(QStringLiteral("SELECT * FROM mirror_queue WHERE id = ? OR artifact_id = ? LIMIT 1"),
                                        {idOrArtifactId, idOrArtifactId});
    if (stored.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_MIRROR_QUEUE_ITEM_NOT_FOUND");
    const QJsonValue patchStatus = patch.value(QLatin1String("status"));
    // Only a string value replaces the status; a missing or non-string status keeps the stored
    // one.
    const QString status = patchStatus.isString() ? patchStatus.toString() : stringOf(stored, "status");
    // A key in the patch wins; an empty text clears the optional column.
    auto optional = [&](const char *key) {
        return patch.contains(QLatin1String(key)) ? nullableText(stringOf(patch, key)) : nullableColumn(stored, key);
    };
    // A last_error key in the patch replaces the stored text, even with an empty text. Unlike the
    // optional columns it stays text and never becomes NULL.
    const QString lastError = patch.contains(QLatin1String("last_error")) ? stringOf(patch, "last_error")
                                                                          : stringOf(stored, "last_error");
    qint64 attempts = stored.value(QLatin1String("attempts")).toInteger(0);
    // One attempt is added only when incrementAttempts is true; for example a stored 2 is written
    // as 3.
    if (patch.value(QLatin1String("incrementAttempts")).toBool(false))
        ++attempts;
    // The UPDATE targets the stored row's id, so a call made with an artifact id still updates
    // exactly the row it found.
    const QString id = stringOf(stored, "id");
    // Columns from the server, the queue id and created_at are never changed here; updated_at is
    // refreshed on every call.
    run(QStringLiteral("UPDATE mirror_queue SET status = ?, local_version_id = ?, local_path = ?, mirrored_sha256 = ?, "
                       "attempts = ?, last_error = ?, updated_at = ? WHERE id = ?"),
        {text(status), optional("local_version_id"), optional("local_path"), optional("mirrored_sha256"), attempts,
         text(lastError), nowText(), id});
    return getMirrorItem(id);
}

QJsonArray LocalStore::listActiveMirrorItems()
{
    // The active items are QUEUED, RUNNING, MIRRORED and FAILED, oldest first by created_at text.
    // Rows with any other status, such as ACKNOWLEDGED or EXPIRED_PURGED, are left out.
    QJsonArray items = rowList(QStringLiteral("SELECT * FROM mirror_queue WHERE status IN ('QUEUED', 'RUNNING', "
                                              "'MIRRORED', 'FAILED') ORDER BY created_at ASC"));
    for (auto it = items.begin(); it != items.end(); ++it)
        *it = trimMirrorItem(it->toObject());
    return items;
}

QJsonObject LocalStore::mirrorCounts()
{
    // Pending counts QUEUED, RUNNING and MIRRORED, and failed is counted apart. Together they
    // cover the same statuses as listActiveMirrorItems.
    const QJsonObject pending = firstRow(QStringLiteral("SELECT COUNT(*) AS count FROM mirror_queue WHERE status IN "
                                                        "('QUEUED', 'RUNNING', 'MIRRORED')"));
    const QJsonObject failed =
        firstRow(QStringLiteral("SELECT COUNT(*) AS count FROM mirror_queue WHERE status = 'FAILED'"));
    // A count is read as 0 if the row or its column is missing.
    return QJsonObject{
        {QStringLiteral("pending"), pending.value(QLatin1String("count")).toInteger(0)},
        {QStringLiteral("failed"), failed.value(QLatin1String("count")).toInteger(0)},
    };
}

void LocalStore::recordArtifact(const QJsonObject &record)
{
    // The path is stored absolute and cleaned, and its relative path is computed against the
    // resolved root.
    const QString path = cleanAbsolute(stringOf(record, "path"));
    // Upsert by artifact_id: a later record replaces every column of the earlier one. An empty
    // sha256 or documentId goes through nullableText, and kind defaults to "other".
    run(QStringLiteral("INSERT INTO local_artifacts (artifact_id, path, relative_path, sha256, kind, document_id, "
                       "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(artifact_id) DO UPDATE SET "
                       "path = excluded.path, relative_path = excluded.relative_path, sha256 = excluded.sha256, "
                       "kind = excluded.kind, document_id = excluded.document_id, updated_at = excluded.updated_at"),
        {text(stringOf(record, "artifactId")), path, text(LocalPathRules::relativePath(localRoot(), path)),
         nullableText(stringOf(record, "sha256")), stringOr(record, "kind", QStringLiteral("other")),
         nullableText(stringOf(record, "documentId")), nowText()});
}

// Builds one resolution candidate for artifactStatus. found is set true only when the result has
// status LOCAL.
QJsonObject LocalStore::checkArtifactCandidate(const QString &artifactId, const QString &path,
                                               const QString &relativePath, const QString &kind, const QString &source,
                                               const QString &failingStatus, bool *found)
{
    *found = false;
    QJsonObject candidate{
        {QStringLiteral("artifactId"), artifactId},
        {QStringLiteral("status"), failingStatus},
        {QStringLiteral("relativePath"), QDir::fromNativeSeparators(relativePath)},
        {QStringLiteral("kind"), kind},
        {QStringLiteral("resolutionSource"), source},
    };
    // With no path the candidate keeps failingStatus and gets no reason; this is the only case
    // where failingStatus survives.
    if (path.isEmpty())
        return candidate;
    const QString root = localRoot();
    const QString absolute = cleanAbsolute(path);
    // Judged against the resolved root, with the candidate path cleaned but its links not
    // followed.
    const bool inside = LocalPathRules::staysInsideRoot(root, absolute);
    candidate.insert(QStringLiteral("path"), absolute);
    // A relative path is filled in only when the source gave none and the file lies inside the
    // root.
    if (relativePath.isEmpty() && inside)
        candidate.insert(QStringLiteral("relativePath"), LocalPathRules::relativePath(root, absolute));
    const QFileInfo file(absolute);
    // LOCAL needs a regular file inside the root with more than zero bytes. An empty file counts
    // as missing, with reason FILE_NOT_FOUND.
    if (inside && file.isFile() && file.size() > 0) {
        candidate.insert(QStringLiteral("status"), QStringLiteral("LOCAL"));
        *found = true;
        return candidate;
    }
    candidate.insert(QStringLiteral("reason"), inside ? QStringLiteral("FILE_NOT_FOUND") : QStringLiteral("OUTSIDE_LOCAL_ROOT"));
    // Once a path is given, any failure replaces failingStatus with MISSING.
    candidate.insert(QStringLiteral("status"), QStringLiteral("MISSING"));
    return candidate;
}

QJsonObject LocalStore::artifactStatus(const QString &artifactId, const QString &expectedRelativePath,
                                       const QString &serverDocumentId)
{
    // With no key at all the answer is UNKNOWN and no query runs.
    if (artifactId.isEmpty() && expectedRelativePath.isEmpty() && serverDocumentId.isEmpty())
        return QJsonObject{{QStringLiteral("artifactId"), QString()}, {QStringLiteral("status"), QStringLiteral("UNKNOWN")}};

    // Holds each failed candidate in the order the sources are tried.
    QJsonArray unresolved;
    bool found = false;
    // Returns true when the candidate is the answer; otherwise remembers it as unresolved.
    auto check = [&](const QString &path, const QString &relativePath, const QString &kind, const char *source,
                     const QString &failingStatus, QJsonObject *answer) {
        *answer = checkArtifactCandidate(artifactId, path, relativePath, kind, QString::fromLatin1(source), failingStatus,
                                         &found);
        if (!found)
            unresolved.append(*answer);
        return found;
    };
    QJsonObject answer;

    // Sources are tried in order: the local_artifacts record, the mirror queue, a local version
    // with this server version id, the current version of the server document, and the expected
    // relative path. The first LOCAL candidate is the answer.
    const QJsonObject artifact =
        firstRow(QStringLiteral("SELECT * FROM local_artifacts WHERE artifact_id = ?"), {artifactId});
    if (!artifact.isEmpty()
        && check(stringOf(artifact, "path"), stringOf(artifact, "relative_path"), stringOf(artifact, "kind"),
                 "local_artifact", QStringLiteral("MISSING"), &answer))
        return answer;

    const QJsonObject queued = getMirrorItem(artifactId);
    // The failing status here is the queue item's own status, so an item with no local_path yet
    // reports, for example, QUEUED.
    if (!queued.isEmpty()
        && check(stringOf(queued, "local_path"), stringOf(queued, "relative_path"), stringOf(queued, "output_kind"),
                 "mirror_queue", stringOr(queued, "status", QStringLiteral("UNKNOWN")), &answer))
        return answer;

    // The artifact id is matched as a server_version_id, and the newest version wins.
    const QJsonObject serverVersion = firstRow(QStringLiteral("SELECT path, relative_path, kind FROM local_versions "
                                                              "WHERE server_version_id = ? ORDER BY created_at DESC LIMIT 1"),
                                               {artifactId});
    if (!serverVersion.isEmpty()
        && check(stringOf(serverVersion, "path"), stringOf(serverVersion, "relative_path"), stringOf(serverVersion, "kind"),
                 "server_version", QStringLiteral("MISSING"), &answer))
        return answer;

    if (!serverDocumentId.isEmpty()) {
        // With an empty artifactId, "? = ''" lets any current version match; otherwise the current
        // version must carry that server version id. The most recently updated document wins.
        const QJsonObject current = firstRow(
            QStringLiteral("SELECT v.path, v.relative_path, v.kind FROM local_documents d JOIN local_versions v "
                           "ON v.id = d.current_version_id WHERE d.server_document_id = ? AND (? = '' OR "
                           "v.server_version_id = ?) ORDER BY d.updated_at DESC LIMIT 1"),
            {serverDocumentId, text(artifactId), text(artifactId)});
        if (!current.isEmpty()
            && check(stringOf(current, "path"), stringOf(current, "relative_path"), stringOf(current, "kind"),
                     "server_document", QStringLiteral("MISSING"), &answer))
            return answer;
    }

    if (!expectedRelativePath.isEmpty()) {
        const QString relative = QDir::fromNativeSeparators(expectedRelativePath);
        // The expected relative path is joined to the resolved root and checked like any stored
        // path.
        if (check(QDir(localRoot()).filePath(relative), relative, QString(), "expected_relative_path",
                  QStringLiteral("UNKNOWN"), &answer))
            return answer;
    }

    // With no LOCAL answer, the result is the first failed candidate, so the earliest source, plus
    // the whole list. For example, an artifact row pointing at a deleted file gives MISSING,
    // FILE_NOT_FOUND and local_artifact. When no source had a row, the result is UNKNOWN with an
    // empty list.
    QJsonObject result = unresolved.isEmpty()
        ? QJsonObject{{QStringLiteral("artifactId"), artifactId}, {QStringLiteral("status"), QStringLiteral("UNKNOWN")}}
        : unresolved.first().toObject();
    result.insert(QStringLiteral("unresolvedCandidates"), unresolved);
    return result;
}

QJsonObject LocalStore::removeArtifact(const QString &artifactId)
{
    // Resolution uses the artifact id alone, so only the id-based sources can find the file.
    const QJsonObject status = artifactStatus(artifactId, QString(), QString());
    const QString path = stringOf(status, "path");
    // Anything not LOCAL is returned as resolved: no file is touched and the artifact row stays.
    if (stringOf(status, "status") != QLatin1String("LOCAL") || path.isEmpty())
        return status;
    // removeFile decides what happens to the file. The artifact row is deleted once it returns,
    // whatever its status; if it throws, the row stays.
    QJsonObject result = removeFile(path);
    run(QStringLiteral("DELETE FROM local_artifacts WHERE artifact_id = ?"), {artifactId});
    result.insert(QStringLiteral("artifactId"), artifactId);
    result.insert(QStringLiteral("kind"), status.value(QLatin1String("kind")));
    return result;
}

QJsonObject LocalStore::removeDocumentArtifacts(const QString &documentId, const QString &artifactId)
{
    // Selects the artifacts of the document, plus the one given by id; a row matching both
    // conditions appears once.
    const QJsonArray ids = rowList(QStringLiteral("SELECT artifact_id FROM local_artifacts WHERE document_id = ? "
                                                  "OR artifact_id = ?"),
                                   {text(documentId), text(artifactId)});
    int removed = 0;
    int movedToDeleted = 0;
    int kept = 0;
    int missing = 0;
    QJsonArray artifacts;
    for (const QJsonValue &value : ids) {
        // Artifacts are removed one by one. A throw ends the loop, and the removals already done
        // stay done.
        const QJsonObject result = removeArtifact(stringOf(value.toObject(), "artifact_id"));
        const QString status = stringOf(result, "status");
        // Each comparison adds 0 or 1. A result with another status, such as UNKNOWN, is counted
        // in none of these but is still listed in artifacts.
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

QJsonObject LocalStore::revealFile(const QString &path)
{
    const FileReveal::Result result = FileReveal::reveal(path);
    // nativeError is widened to qint64 for JSON, and nativeErrorText is included even when ok is
    // true.
    QJsonObject reveal{
        {QStringLiteral("ok"), result.ok},
        {QStringLiteral("selected"), result.selected},
        {QStringLiteral("nativeError"), qint64(result.nativeError)},
        {QStringLiteral("nativeErrorText"), result.nativeErrorText},
    };
    // error and message are added only on failure.
    if (!result.ok) {
        reveal.insert(QStringLiteral("error"), result.error);
        reveal.insert(QStringLiteral("message"), result.message);
    }
    return reveal;
}

QJsonObject LocalStore::openArtifactFolder(const QString &artifactId, const QString &expectedRelativePath,
                                           const QString &serverDocumentId)
{
    const QJsonObject status = artifactStatus(artifactId, expectedRelativePath, serverDocumentId);
    const QString path = stringOf(status, "path");
    const QFileInfo file(path);
    // Inside the root and a regular file are checked again here, right before revealing, besides
    // the LOCAL status.
    const bool local = stringOf(status, "status") == QLatin1String("LOCAL") && !path.isEmpty()
        && LocalPathRules::staysInsideRoot(localRoot(), path) && file.isFile();
    if (!local) {
        return QJsonObject{
            {QStringLiteral("opened"), false},
            {QStringLiteral("error"), kNotAvailable},
            {QStringLiteral("message"), kNotAvailableMessage},
            {QStringLiteral("status"), status.value(QLatin1String("status"))},
            {QStringLiteral("path"), path},
            {QStringLiteral("resolutionSource"), status.value(QLatin1String("resolutionSource"))},
        };
    }
    // The reveal result is folded into this result below.
    const QJsonObject reveal = revealFile(path);
    QJsonObject result{
        {QStringLiteral("opened"), reveal.value(QLatin1String("ok")).toBool()},
        {QStringLiteral("path"), path},
        {QStringLiteral("folder"), file.absolutePath()},
        {QStringLiteral("resolutionSource"), status.value(QLatin1String("resolutionSource"))},
    };
    // selected is added only on success. A failed reveal keeps status LOCAL, which sets it apart
    // from the kNotAvailable answer, where status is the one the resolution gave.
    if (reveal.value(QLatin1String("ok")).toBool()) {
        result.insert(QStringLiteral("selected"), reveal.value(QLatin1String("selected")));
    } else {
        result.insert(QStringLiteral("error"), reveal.value(QLatin1String("error")));
        result.insert(QStringLiteral("message"), reveal.value(QLatin1String("message")));
        result.insert(QStringLiteral("nativeError"), reveal.value(QLatin1String("nativeError")));
        result.insert(QStringLiteral("status"), QStringLiteral("LOCAL"));
    }
    return result;
}
