// LocalStore: reads and updates of documents, versions and jobs.
#include "store/localstore.h"
#include "store/localstore_values.h"

#include <QHash>
#include <QJsonDocument>
#include <QSqlQuery>

#include <stdexcept>

using localstore::nullableText;
using localstore::stringOf;
using localstore::stringOr;
using localstore::text;

QJsonObject LocalStore::getDocument(const QString &documentId)
{
    // An unknown id returns the empty row unchanged. A known id returns the row trimmed together
    // with its versions, oldest first, as listVersions orders them.
    const QJsonObject document = firstRow(QStringLiteral("SELECT * FROM local_documents WHERE id = ?"), {documentId});
    if (document.isEmpty())
        return document;
    return trimDocument(document, listVersions(documentId));
}

QJsonObject LocalStore::getDocumentByServerId(const QString &serverDocumentId)
{
    // Several local documents may carry the same server id, and the most recently updated one is
    // taken. Its local id, not the server id, then fetches the versions.
    const QJsonObject document = firstRow(
        QStringLiteral("SELECT * FROM local_documents WHERE server_document_id = ? ORDER BY updated_at DESC LIMIT 1"),
        {serverDocumentId});
    if (document.isEmpty())
        return document;
    return trimDocument(document, listVersions(stringOf(document, "id")));
}

QJsonObject LocalStore::getCurrentVersion(const QString &documentId)
{
    // Empty when the document is unknown, or when its current_version_id names no version row.
    // That happens after createServerGeneratedDocument, which inserts no row for the version id it
    // sets.
    const QJsonObject version = firstRow(QStringLiteral("SELECT v.* FROM local_documents d JOIN local_versions v "
                                                        "ON v.id = d.current_version_id WHERE d.id = ?"),
                                         {documentId});
    return version.isEmpty() ? version : trimVersion(version);
}

QJsonObject LocalStore::getVersion(const QString &versionId)
{
    const QJsonObject version = firstRow(QStringLiteral("SELECT * FROM local_versions WHERE id = ?"), {versionId});
    return version.isEmpty() ? version : trimVersion(version);
}

QJsonArray LocalStore::listVersions(const QString &documentId)
{
    // Versions come oldest first by created_at text. nowText's ISO 8601 UTC timestamps with
    // milliseconds sort by time when compared as text.
    QJsonArray versions =
        rowList(QStringLiteral("SELECT * FROM local_versions WHERE document_id = ? ORDER BY created_at ASC"), {documentId});
    for (auto it = versions.begin(); it != versions.end(); ++it)
        *it = trimVersion(it->toObject());
    return versions;
}

QJsonArray LocalStore::listDocuments(const QJsonObject &filter)
{
    // includeHidden defaults to false, which hides rows that are MISSING or have a purged_at set.
    // Asking for status MISSING lifts that filter so the rows asked for can appear.
    const bool includeHidden = filter.value(QLatin1String("includeHidden")).toBool(false);
    const QString query = stringOf(filter, "query").trimmed().toLower();
    const QString status = stringOf(filter, "status").trimmed();

    QStringList conditions;
    QVariantList values;
    if (!includeHidden && status != QLatin1String("MISSING"))
        conditions << QStringLiteral("(d.status <> 'MISSING' AND COALESCE(d.purged_at, '') = '')");
    if (!query.isEmpty()) {
        conditions << QStringLiteral("(lower(d.title) LIKE ? OR lower(d.original_name) LIKE ?)");
        // Example: query " Lease " becomes "lease" and the pattern "%lease%", bound twice, once
        // for title and once for original_name. Each value is appended with its condition, so
        // values keep the order of the placeholders they fill.
        const QString pattern = QLatin1Char('%') + query + QLatin1Char('%');
        values << pattern << pattern;
    }
    if (!status.isEmpty()) {
        // The status is matched exactly, after trimming.
        conditions << QStringLiteral("d.status = ?");
        values << status;
    }
    QString sql = QStringLiteral("SELECT d.* FROM local_documents d ");
    if (!conditions.isEmpty())
        sql += QStringLiteral("WHERE ") + conditions.join(QStringLiteral(" AND ")) + QLatin1Char(' ');
    sql += QStringLiteral("ORDER BY d.updated_at DESC, d.created_at DESC");
    const QJsonArray documents = rowList(sql, values);
    // With no documents there are no ids to look up, so the version query is skipped.
    if (documents.isEmpty())
        return documents;

    // One statement for all versions. The ids travel as one JSON array: with one "?" per
    // document, SQLite's parser and Qt's binder look every placeholder up by position,
    // which grows with the square of the count (0.5 s of 0.6 s for 10,000 documents).
    QJsonArray ids;
    for (const QJsonValue &value : documents)
        ids.append(value.toObject().value(QLatin1String("id")));
    const QJsonArray versions =
        rowList(QStringLiteral("SELECT * FROM local_versions WHERE document_id IN (SELECT value FROM json_each(?)) "
                               "ORDER BY document_id ASC, created_at ASC"),
                {QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact))});
    QHash<QString, QJsonArray> versionsByDocument;
    for (const QJsonValue &value : versions) {
        const QJsonObject version = value.toObject();
        // Each version is trimmed once and grouped by its document, and the SQL order keeps each
        // group oldest first.
        versionsByDocument[version.value(QLatin1String("document_id")).toString()].append(trimVersion(version));
    }

    QJsonArray result;
    for (const QJsonValue &value : documents) {
        const QJsonObject document = value.toObject();
        // A document with no version rows gets QHash::value's default, an empty array. The result
        // keeps the documents' order from the SQL.
        result.append(trimDocument(document, versionsByDocument.value(document.value(QLatin1String("id")).toString())));
    }
    return result;
}

QJsonArray LocalStore::listJobs(const QString &documentId)
{
    // A blank or whitespace-only id lists the 500 most recently updated jobs across all documents.
    // Any other id lists all of that document's jobs, newest first, with no limit.
    QJsonArray jobs = documentId.trimmed().isEmpty()
        ? rowList(QStringLiteral("SELECT * FROM local_jobs ORDER BY updated_at DESC LIMIT 500"))
        : rowList(QStringLiteral("SELECT * FROM local_jobs WHERE document_id = ? ORDER BY updated_at DESC"), {documentId});
    for (auto it = jobs.begin(); it != jobs.end(); ++it)
        *it = trimJob(it->toObject());
    return jobs;
}

QJsonObject LocalStore::createJob(const QJsonObject &job)
{
    // An absent or empty id gets a new one. The input uses camelCase keys, while updateJob's patch
    // uses column names.
    const QString id = stringOr(job, "id", newId());
    const QString now = nowText();
    // A new job starts with no result version and an empty error. Status defaults to QUEUED, and
    // empty server ids are stored as NULL.
    run(QStringLiteral("INSERT INTO local_jobs (id, document_id, type, method, status, server_job_id, server_document_id, "
                       "result_version_id, error, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, '', ?, ?)"),
        {id, text(stringOf(job, "documentId")), text(stringOf(job, "type")), text(stringOf(job, "method")),
         stringOr(job, "status", QStringLiteral("QUEUED")), nullableText(stringOf(job, "serverJobId")),
         nullableText(stringOf(job, "serverDocumentId")), now, now});
    // The job is read back so the caller gets the stored row, timestamps included.
    return trimJob(firstRow(QStringLiteral("SELECT * FROM local_jobs WHERE id = ?"), {id}));
}

void LocalStore::updateJob(const QString &jobId, const QJsonObject &patch)
{
    const QJsonObject stored = firstRow(QStringLiteral("SELECT * FROM local_jobs WHERE id = ?"), {jobId});
    // An unknown job id throws instead of silently updating nothing.
    if (stored.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_LOCAL_JOB_NOT_FOUND");
    const QJsonValue patchStatus = patch.value(QLatin1String("status"));
    // Status changes only when the patch gives it as a string. A missing key, or a null or
    // non-string value, keeps the stored status.
    const QString status = patchStatus.isString() ? patchStatus.toString() : stringOf(stored, "status");
    // A key present in the patch wins even when empty; an absent key keeps the stored value.
    auto pick = [&](const char *key) -> QVariant {
        const QJsonValue value = patch.contains(QLatin1String(key)) ? patch.value(QLatin1String(key))
                                                                     : stored.value(QLatin1String(key));
        // A null value, from the patch or from the stored row, binds NULL. Example: patch
        // {"result_version_id": null} clears that column, while leaving out server_job_id keeps
        // the stored one.
        return value.isNull() || value.isUndefined() ? QVariant(QMetaType::fromType<QString>()) : text(value.toString());
    };
    // error is NOT NULL, so a patch that names it, even as null, goes through text(), which turns
    // null into ''.
    const QVariant error = patch.contains(QLatin1String("error")) ? text(stringOf(patch, "error"))
                                                                  : text(stringOf(stored, "error"));
    run(QStringLiteral("UPDATE local_jobs SET status = ?, server_job_id = ?, server_document_id = ?, "
                       "result_version_id = ?, error = ?, updated_at = ? WHERE id = ?"),
        {text(status), pick("server_job_id"), pick("server_document_id"), pick("result_version_id"), error, nowText(),
         jobId});
}

QJsonObject LocalStore::createServerGeneratedDocument(const QString &title, const QString &serverDocumentId)
{
    const QString documentId = newId();
    const QString versionId = newId();
    // A blank title gets a fixed default name, and a non-blank one is kept untrimmed.
    // original_name adds ".pdf" to whichever name is used.
    const QString name = title.trimmed().isEmpty() ? QStringLiteral("Sujungtas PDF") : title;
    const QString now = nowText();
    // The document points at versionId, but no local_versions row is inserted here.
    // getCurrentVersion finds nothing for it until a version row with that id exists.
    run(QStringLiteral("INSERT INTO local_documents (id, title, original_name, status, source, local_state, "
                       "current_version_id, server_document_id, active_flow_id, last_error, created_at, updated_at) "
                       "VALUES (?, ?, ?, 'PROCESSING', 'SERVER_GENERATED', 'PENDING_MIRROR', ?, ?, NULL, '', ?, ?)"),
        {documentId, name, name + QStringLiteral(".pdf"), versionId, nullableText(serverDocumentId), now, now});
    return getDocument(documentId);
}

QJsonObject LocalStore::upsertVersion(const QJsonObject &version)
{
    // A given id updates that version, and a missing one makes a new row.
    const QString versionId = stringOr(version, "id", newId());
    const QString now = nowText();
    inTransaction([&] {
        // On conflict, only the file fields and server_version_id are replaced; document_id, kind
        // and created_at keep their first values. server_version_id defaults to the local id, and
        // sizeBytes to 0.
        run(QStringLiteral("INSERT INTO local_versions (id, document_id, kind, path, relative_path, sha256, size_bytes, "
                           "mime_type, server_version_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                           "ON CONFLICT(id) DO UPDATE SET path = excluded.path, relative_path = excluded.relative_path, "
                           "sha256 = excluded.sha256, size_bytes = excluded.size_bytes, mime_type = excluded.mime_type, "
                           "server_version_id = excluded.server_version_id"),
            {versionId, text(stringOf(version, "documentId")), stringOr(version, "kind", QStringLiteral("SIGNED")),
             text(stringOf(version, "path")), text(stringOf(version, "relativePath")), text(stringOf(version, "sha256")),
             version.value(QLatin1String("sizeBytes")).toInteger(0),
             stringOr(version, "mimeType", QStringLiteral("application/pdf")),
             stringOr(version, "serverVersionId", versionId), now});
        // Both statements share one transaction, so a version never becomes current without its
        // row. COALESCE fills server_document_id only while it is NULL, and an empty
        // serverDocumentId binds NULL, so a stored id is kept.
        run(QStringLiteral("UPDATE local_documents SET current_version_id = ?, status = ?, local_state = 'LOCAL_ONLY', "
                           "server_document_id = COALESCE(server_document_id, ?), updated_at = ?, last_error = '' "
                           "WHERE id = ?"),
            {versionId, stringOr(version, "status", QStringLiteral("SIGNED")),
             nullableText(stringOf(version, "serverDocumentId")), now, text(stringOf(version, "documentId"))});
    });
    return getVersion(versionId);
}

void LocalStore::markUploaded(const QString &versionId, const QJsonObject &serverDocument)
{
    // The server version id comes from the server document's latest_version.id, and binds NULL
    // when missing.
    const QString serverVersionId =
        serverDocument.value(QLatin1String("latest_version")).toObject().value(QLatin1String("id")).toString();
    inTransaction([&] {
        run(QStringLiteral("UPDATE local_versions SET server_version_id = ? WHERE id = ?"),
            {nullableText(serverVersionId), versionId});
        // Documents are matched by current_version_id. If a newer version has become current, only
        // the version row changes.
        run(QStringLiteral("UPDATE local_documents SET server_document_id = ?, status = 'UPLOADED', "
                           "local_state = 'SERVER_TRANSIENT', last_error = '', updated_at = ? WHERE current_version_id = ?"),
            {nullableText(stringOf(serverDocument, "id")), nowText(), versionId});
    });
}

void LocalStore::markUploadFailed(const QString &versionId, const QString &error)
{
    // Matched by current version like markUploaded, so a failure reported for an older version
    // leaves the document unchanged.
    run(QStringLiteral("UPDATE local_documents SET status = 'FAILED', local_state = 'LOCAL_ONLY', last_error = ?, "
                       "updated_at = ? WHERE current_version_id = ?"),
        {text(error), nowText(), versionId});
}

QJsonObject LocalStore::setDocumentStatus(const QString &documentId, const QString &status, const QString &error)
{
    // Returns the document as stored after the update, or an empty object when no row has this id.
    run(QStringLiteral("UPDATE local_documents SET status = ?, last_error = ?, updated_at = ? WHERE id = ?"),
        {text(status), text(error), nowText(), documentId});
    return getDocument(documentId);
}
