// MirrorQueue: enqueueing artifacts, updating their rows, and the queue's counts.
#include "store/mirrorqueue.h"
#include "store/localstore_values.h"
#include "store/localstoreconnection.h"
#include "failure.h"

using localstore::columnText;
using localstore::nowText;
using localstore::nullableText;
using localstore::orDefault;
using localstore::storedText;
using localstore::text;

namespace {

// The column order here is the index order readItem reads, so a column added to one must go in the
// same place in the other. The trailing space lets callers append their WHERE clause directly.
const QString kSelectItem = QStringLiteral(
    "SELECT id, artifact_id, local_document_id, server_document_id, server_version_id, download_url, expected_sha256, "
    "relative_path, output_kind, document_status, mime_type, local_version_id, local_path, mirrored_sha256, status, "
    "attempts, last_error, server_job_id, created_at, updated_at FROM mirror_queue ");

MirrorItem readItem(const QSqlQuery &query)
{
    MirrorItem item;
    item.id = columnText(query, 0);
    item.artifactId = columnText(query, 1);
    item.localDocumentId = columnText(query, 2);
    item.serverDocumentId = columnText(query, 3);
    item.serverVersionId = columnText(query, 4);
    item.downloadUrl = columnText(query, 5);
    item.expectedSha256 = columnText(query, 6);
    item.relativePath = columnText(query, 7);
    item.outputKind = columnText(query, 8);
    item.documentStatus = columnText(query, 9);
    item.mimeType = columnText(query, 10);
    item.localVersionId = columnText(query, 11);
    item.localPath = columnText(query, 12);
    item.mirroredSha256 = columnText(query, 13);
    item.status = columnText(query, 14);
    item.attempts = query.value(15).toLongLong();
    item.lastError = columnText(query, 16);
    item.serverJobId = columnText(query, 17);
    item.createdAt = columnText(query, 18);
    item.updatedAt = columnText(query, 19);
    return item;
}

// The statement must select the count as its first column; a query that yields no row reads as 0.
qint64 countOf(LocalStoreConnection &db, const QString &sql)
{
    return db.first(sql, {}, [](const QSqlQuery &query) { return query.value(0).toLongLong(); }).value_or(0);
}

}  // namespace

// Either key finds the row, so callers may pass the row id or the artifact id; with LIMIT 1 and no
// ORDER BY, the first row SQLite yields is the one returned.
std::optional<MirrorItem> MirrorQueue::getMirrorItem(const QString &idOrArtifactId)
{
    return m_db.first(kSelectItem + QStringLiteral("WHERE id = ? OR artifact_id = ? LIMIT 1"),
                      {idOrArtifactId, idOrArtifactId}, readItem);
}

MirrorItem MirrorQueue::enqueueMirrorItem(const MirrorItem &record)
{
    // The row id falls back to the artifact id, so enqueueing the same artifact twice without an
    // id reaches the same row and the upsert refreshes it.
    const QString id = orDefault(record.id, record.artifactId);
    const std::optional<MirrorItem> existing = getMirrorItem(id);
    // An acknowledged row is returned as stored, with no write at all.
    if (existing && existing->status == QLatin1String("ACKNOWLEDGED"))
        return *existing;
    // The columns the queue owns (local version, local path, mirrored hash, attempts, job id)
    // carry over from the existing row, or start empty and zero for a new one.
    const MirrorItem kept = existing.value_or(MirrorItem());
    const QString now = nowText();
    // On conflict, the descriptive columns take the new values, but created_at and attempts keep
    // the stored ones and a stored server_job_id wins. The status stays ACKNOWLEDGED or
    // EXPIRED_PURGED, becomes MIRRORED once a local version is recorded, and otherwise takes the
    // inserted status. For example, a FAILED row with no local version goes back to QUEUED with
    // last_error cleared.
    m_db.run(QStringLiteral(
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
         orDefault(record.artifactId, id),
         text(record.localDocumentId),
         text(record.serverDocumentId),
         text(record.serverVersionId),
         text(record.downloadUrl),
         text(record.expectedSha256),
         text(record.relativePath),
         orDefault(record.outputKind, QStringLiteral("SIGNED")),
         orDefault(record.documentStatus, QStringLiteral("SIGNED")),
         orDefault(record.mimeType, QStringLiteral("application/pdf")),
         nullableText(kept.localVersionId),
         nullableText(kept.localPath),
         nullableText(kept.mirroredSha256),
         kept.localVersionId.isEmpty() ? QStringLiteral("QUEUED") : QStringLiteral("MIRRORED"),
         kept.attempts,
         nullableText(orDefault(record.serverJobId, kept.serverJobId)),
         now,
         now});
    // The row is read back so the caller sees the merged values rather than the record it passed.
    return getMirrorItem(id).value_or(MirrorItem());
}

MirrorItem MirrorQueue::updateMirrorItem(const QString &idOrArtifactId, const MirrorItemPatch &patch)
{
    // The lookup accepts either key, but the UPDATE targets stored->id, so only that row changes.
    const std::optional<MirrorItem> stored = getMirrorItem(idOrArtifactId);
    if (!stored)
        throw orvane::Failure("ORVANE_SIGN_MIRROR_QUEUE_ITEM_NOT_FOUND");
    // A field set in the patch wins; an empty text clears the optional column.
    auto optional = [](const std::optional<QString> &patched, const QString &kept) {
        return patched ? nullableText(*patched) : storedText(kept);
    };
    // Attempts rise by one only when the patch asks for it; a stored 2 with incrementAttempts
    // becomes 3.
    const qint64 attempts = stored->attempts + (patch.incrementAttempts ? 1 : 0);
    // Every column the patch leaves unset is written back with its stored value, and updated_at is
    // refreshed even for an empty patch.
    m_db.run(QStringLiteral("UPDATE mirror_queue SET status = ?, local_version_id = ?, local_path = ?, "
                            "mirrored_sha256 = ?, attempts = ?, last_error = ?, updated_at = ? WHERE id = ?"),
             {text(patch.status.value_or(stored->status)), optional(patch.localVersionId, stored->localVersionId),
              optional(patch.localPath, stored->localPath), optional(patch.mirroredSha256, stored->mirroredSha256),
              attempts, text(patch.lastError.value_or(stored->lastError)), nowText(), stored->id});
    return getMirrorItem(stored->id).value_or(MirrorItem());
}

// FAILED rows are listed here for retry even though mirrorCounts does not count them as pending.
QList<MirrorItem> MirrorQueue::listActiveMirrorItems()
{
    // Oldest first; rows made in the same millisecond in the order they were made.
    return m_db.rows(kSelectItem + QStringLiteral("WHERE status IN ('QUEUED', 'RUNNING', 'MIRRORED', 'FAILED') "
                                                  "ORDER BY created_at ASC, rowid ASC"),
                     {}, readItem);
}

MirrorCounts MirrorQueue::mirrorCounts()
{
    MirrorCounts counts;
    // Pending leaves out FAILED, ACKNOWLEDGED and EXPIRED_PURGED rows; the two counts come from
    // separate queries.
    counts.pending = countOf(m_db, QStringLiteral("SELECT COUNT(*) AS count FROM mirror_queue WHERE status IN "
                                                  "('QUEUED', 'RUNNING', 'MIRRORED')"));
    counts.failed = countOf(m_db, QStringLiteral("SELECT COUNT(*) AS count FROM mirror_queue WHERE status = 'FAILED'"));
    return counts;
}
