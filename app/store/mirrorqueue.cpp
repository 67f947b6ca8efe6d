// MirrorQueue: enqueueing artifacts, updating their rows, and the queue's counts.
#include "store/mirrorqueue.h"
#include "store/localstore_values.h"
#include "store/localstoreconnection.h"

#include <stdexcept>

using localstore::nowText;
using localstore::nullableText;
using localstore::stringOf;
using localstore::stringOr;
using localstore::text;

namespace {

QVariant nullableColumn(const QJsonObject &row, const char *key)
{
    const QJsonValue value = row.value(QLatin1String(key));
    return value.isString() ? QVariant(value.toString()) : QVariant(QMetaType::fromType<QString>());
}

QJsonObject trimMirrorItem(QJsonObject item)
{
    for (const char *key : {"local_version_id", "local_path", "mirrored_sha256", "server_job_id"}) {
        const QJsonValue value = item.value(QLatin1String(key));
        if (value.isNull() || (value.isString() && value.toString().isEmpty()))
            item.remove(QLatin1String(key));
    }
    return item;
}

}  // namespace

QJsonObject MirrorQueue::getMirrorItem(const QString &idOrArtifactId)
{
    const QJsonObject row = m_db.firstRow(QStringLiteral("SELECT * FROM mirror_queue WHERE id = ? OR artifact_id = ? LIMIT 1"),
                                     {idOrArtifactId, idOrArtifactId});
    return row.isEmpty() ? row : trimMirrorItem(row);
}

QJsonObject MirrorQueue::enqueueMirrorItem(const QJsonObject &record)
{
    const QString id = stringOr(record, "id", stringOf(record, "artifactId"));
    const QJsonObject existing = getMirrorItem(id);
    if (stringOf(existing, "status") == QLatin1String("ACKNOWLEDGED"))
        return existing;
    const bool hasLocalVersion = !stringOf(existing, "local_version_id").isEmpty();
    const QString now = nowText();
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
    return getMirrorItem(id);
}

QJsonObject MirrorQueue::updateMirrorItem(const QString &idOrArtifactId, const QJsonObject &patch)
{
    const QJsonObject stored = m_db.firstRow(QStringLiteral("SELECT * FROM mirror_queue WHERE id = ? OR artifact_id = ? LIMIT 1"),
                                        {idOrArtifactId, idOrArtifactId});
    if (stored.isEmpty())
        throw std::runtime_error("ORVANE_SIGN_MIRROR_QUEUE_ITEM_NOT_FOUND");
    const QJsonValue patchStatus = patch.value(QLatin1String("status"));
    const QString status = patchStatus.isString() ? patchStatus.toString() : stringOf(stored, "status");
    // A key in the patch wins; an empty text clears the optional column.
    auto optional = [&](const char *key) {
        return patch.contains(QLatin1String(key)) ? nullableText(stringOf(patch, key)) : nullableColumn(stored, key);
    };
    const QString lastError = patch.contains(QLatin1String("last_error")) ? stringOf(patch, "last_error")
                                                                          : stringOf(stored, "last_error");
    qint64 attempts = stored.value(QLatin1String("attempts")).toInteger(0);
    if (patch.value(QLatin1String("incrementAttempts")).toBool(false))
        ++attempts;
    const QString id = stringOf(stored, "id");
    m_db.run(QStringLiteral("UPDATE mirror_queue SET status = ?, local_version_id = ?, local_path = ?, mirrored_sha256 = ?, "
                       "attempts = ?, last_error = ?, updated_at = ? WHERE id = ?"),
        {text(status), optional("local_version_id"), optional("local_path"), optional("mirrored_sha256"), attempts,
         text(lastError), nowText(), id});
    return getMirrorItem(id);
}

QJsonArray MirrorQueue::listActiveMirrorItems()
{
    QJsonArray items = m_db.rowList(QStringLiteral("SELECT * FROM mirror_queue WHERE status IN ('QUEUED', 'RUNNING', "
                                              "'MIRRORED', 'FAILED') ORDER BY created_at ASC"));
    for (auto it = items.begin(); it != items.end(); ++it)
        *it = trimMirrorItem(it->toObject());
    return items;
}

QJsonObject MirrorQueue::mirrorCounts()
{
    const QJsonObject pending = m_db.firstRow(QStringLiteral("SELECT COUNT(*) AS count FROM mirror_queue WHERE status IN "
                                                        "('QUEUED', 'RUNNING', 'MIRRORED')"));
    const QJsonObject failed =
        m_db.firstRow(QStringLiteral("SELECT COUNT(*) AS count FROM mirror_queue WHERE status = 'FAILED'"));
    return QJsonObject{
        {QStringLiteral("pending"), pending.value(QLatin1String("count")).toInteger(0)},
        {QStringLiteral("failed"), failed.value(QLatin1String("count")).toInteger(0)},
    };
}
