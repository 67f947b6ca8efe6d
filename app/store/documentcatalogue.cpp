// DocumentCatalogue: reads and updates of documents, versions and jobs.
#include "store/documentcatalogue.h"
#include "store/localstore_values.h"
#include "store/localstoreconnection.h"

#include <QHash>
#include <QJsonDocument>
#include <QSqlQuery>

#include <stdexcept>

using localstore::newId;
using localstore::nowText;
using localstore::nullableText;
using localstore::stringOf;
using localstore::stringOr;
using localstore::text;

namespace {

bool isEmptyOrNull(const QJsonValue &value)
{
    return value.isNull() || value.isUndefined() || (value.isString() && value.toString().isEmpty());
}

void removeEmptyKeys(QJsonObject &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QString name = QString::fromLatin1(key);
        if (object.contains(name) && isEmptyOrNull(object.value(name)))
            object.remove(name);
    }
}

}  // namespace

QJsonObject DocumentCatalogue::getDocument(const QString &documentId)
{
    const QJsonObject document = m_db.firstRow(QStringLiteral("SELECT * FROM local_documents WHERE id = ?"), {documentId});
    if (document.isEmpty())
        return document;
    return trimDocument(document, listVersions(documentId));
}

QJsonObject DocumentCatalogue::getDocumentByServerId(const QString &serverDocumentId)
{
    const QJsonObject document = m_db.firstRow(
        QStringLiteral("SELECT * FROM local_documents WHERE server_document_id = ? ORDER BY updated_at DESC LIMIT 1"),
        {serverDocumentId});
    if (document.isEmpty())
        return document;
    return trimDocument(document, listVersions(stringOf(document, "id")));
}

QJsonObject DocumentCatalogue::getCurrentVersion(const QString &documentId)
{
    const QJsonObject version = m_db.firstRow(QStringLiteral("SELECT v.* FROM local_documents d JOIN local_versions v "
                                                        "ON v.id = d.current_version_id WHERE d.id = ?"),
                                         {documentId});
    return version.isEmpty() ? version : trimVersion(version);
}

QJsonObject DocumentCatalogue::getVersion(const QString &versionId)
{
    const QJsonObject version = m_db.firstRow(QStringLiteral("SELECT * FROM local_versions WHERE id = ?"), {versionId});
    return version.isEmpty() ? version : trimVersion(version);
}

QJsonArray DocumentCatalogue::listVersions(const QString &documentId)
{
    QJsonArray versions =
        m_db.rowList(QStringLiteral("SELECT * FROM local_versions WHERE document_id = ? ORDER BY created_at ASC"), {documentId});
    for (auto it = versions.begin(); it != versions.end(); ++it)
        *it = trimVersion(it->toObject());
    return versions;
}

QJsonArray DocumentCatalogue::listDocuments(const QJsonObject &filter)
{
    const bool includeHidden = filter.value(QLatin1String("includeHidden")).toBool(false);
    const QString query = stringOf(filter, "query").trimmed().toLower();
    const QString status = stringOf(filter, "status").trimmed();

    QStringList conditions;
    QVariantList values;
    if (!includeHidden && status != QLatin1String("MISSING"))
        conditions << QStringLiteral("(d.status <> 'MISSING' AND COALESCE(d.purged_at, '') = '')");
    if (!query.isEmpty()) {
        conditions << QStringLiteral("(lower(d.title) LIKE ? OR lower(d.original_name) LIKE ?)");
        const QString pattern = QLatin1Char('%') + query + QLatin1Char('%');
        values << pattern << pattern;
    }
    if (!status.isEmpty()) {
        conditions << QStringLiteral("d.status = ?");
        values << status;
    }
    QString sql = QStringLiteral("SELECT d.* FROM local_documents d ");
    if (!conditions.isEmpty())
        sql += QStringLiteral("WHERE ") + conditions.join(QStringLiteral(" AND ")) + QLatin1Char(' ');
    sql += QStringLiteral("ORDER BY d.updated_at DESC, d.created_at DESC");
    const QJsonArray documents = m_db.rowList(sql, values);
    if (documents.isEmpty())
        return documents;

    // One statement for all versions. The ids travel as one JSON array: with one "?" per
    // document, SQLite's parser and Qt's binder look every placeholder up by position,
    // which grows with the square of the count (0.5 s of 0.6 s for 10,000 documents).
    QJsonArray ids;
    for (const QJsonValue &value : documents)
        ids.append(value.toObject().value(QLatin1String("id")));
    const QJsonArray versions =
        m_db.rowList(QStringLiteral("SELECT * FROM local_versions WHERE document_id IN (SELECT value FROM json_each(?)) "
                               "ORDER BY document_id ASC, created_at ASC"),
                {QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact))});
    QHash<QString, QJsonArray> versionsByDocument;
    for (const QJsonValue &value : versions) {
        const QJsonObject version = value.toObject();
        versionsByDocument[version.value(QLatin1String("document_id")).toString()].append(trimVersion(version));
    }

    QJsonArray result;
    for (const QJsonValue &value : documents) {
        const QJsonObject document = value.toObject();
        result.append(trimDocument(document, versionsByDocument.value(document.value(QLatin1String("id")).toString())));
    }
    return result;
}

QJsonArray DocumentCatalogue::listJobs(const QString &documentId)
{
    QJsonArray jobs = documentId.trimmed().isEmpty()
        ? m_db.rowList(QStringLiteral("SELECT * FROM local_jobs ORDER BY updated_at DESC LIMIT 500"))
        : m_db.rowList(QStringLiteral("SELECT * FROM local_jobs WHERE document_id = ? ORDER BY updated_at DESC"), {documentId});
    for (auto it = jobs.begin(); it != jobs.end(); ++it)
        *it = trimJob(it->toObject());
    return jobs;
}

QJsonObject DocumentCatalogue::createJob(const QJsonObject &job)
{
    const QString id = stringOr(job, "id", newId());
    const QString now = nowText();
    m_db.run(QStringLiteral("INSERT INTO local_jobs (id, document_id, type, method, status, server_job_id, server_document_id, "
                       "result_version_id, error, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, '', ?, ?)"),
        {id, text(stringOf(job, "documentId")), text(stringOf(job, "type")), text(stringOf(job, "method")),
         stringOr(job, "status", QStringLiteral("QUEUED")), nullableText(stringOf(job, "serverJobId")),
         nullableText(stringOf(job, "serverDocumentId")), now, now});
    return trimJob(m_db.firstRow(QStringLiteral("SELECT * FROM local_jobs WHERE id = ?"), {id}));
}

void DocumentCatalogue::updateJob(const QString &jobId, const QJsonObject &patch)
{
    const QJsonObject stored = m_db.firstRow(QStringLiteral("SELECT * FROM local_jobs WHERE id = ?"), {jobId});
    if (stored.isEmpty())
        throw std::runtime_error("ORVANE_SIGN_LOCAL_JOB_NOT_FOUND");
    const QJsonValue patchStatus = patch.value(QLatin1String("status"));
    const QString status = patchStatus.isString() ? patchStatus.toString() : stringOf(stored, "status");
    // A key present in the patch wins even when empty; an absent key keeps the stored value.
    auto pick = [&](const char *key) -> QVariant {
        const QJsonValue value = patch.contains(QLatin1String(key)) ? patch.value(QLatin1String(key))
                                                                     : stored.value(QLatin1String(key));
        return value.isNull() || value.isUndefined() ? QVariant(QMetaType::fromType<QString>()) : text(value.toString());
    };
    const QVariant error = patch.contains(QLatin1String("error")) ? text(stringOf(patch, "error"))
                                                                  : text(stringOf(stored, "error"));
    m_db.run(QStringLiteral("UPDATE local_jobs SET status = ?, server_job_id = ?, server_document_id = ?, "
                       "result_version_id = ?, error = ?, updated_at = ? WHERE id = ?"),
        {text(status), pick("server_job_id"), pick("server_document_id"), pick("result_version_id"), error, nowText(),
         jobId});
}

QJsonObject DocumentCatalogue::createServerGeneratedDocument(const QString &title, const QString &serverDocumentId)
{
    const QString documentId = newId();
    const QString versionId = newId();
    const QString name = title.trimmed().isEmpty() ? QStringLiteral("Sujungtas PDF") : title;
    const QString now = nowText();
    m_db.run(QStringLiteral("INSERT INTO local_documents (id, title, original_name, status, source, local_state, "
                       "current_version_id, server_document_id, active_flow_id, last_error, created_at, updated_at) "
                       "VALUES (?, ?, ?, 'PROCESSING', 'SERVER_GENERATED', 'PENDING_MIRROR', ?, ?, NULL, '', ?, ?)"),
        {documentId, name, name + QStringLiteral(".pdf"), versionId, nullableText(serverDocumentId), now, now});
    return getDocument(documentId);
}

QJsonObject DocumentCatalogue::upsertVersion(const QJsonObject &version)
{
    const QString versionId = stringOr(version, "id", newId());
    const QString now = nowText();
    m_db.inTransaction([&] {
        m_db.run(QStringLiteral("INSERT INTO local_versions (id, document_id, kind, path, relative_path, sha256, size_bytes, "
                           "mime_type, server_version_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                           "ON CONFLICT(id) DO UPDATE SET path = excluded.path, relative_path = excluded.relative_path, "
                           "sha256 = excluded.sha256, size_bytes = excluded.size_bytes, mime_type = excluded.mime_type, "
                           "server_version_id = excluded.server_version_id"),
            {versionId, text(stringOf(version, "documentId")), stringOr(version, "kind", QStringLiteral("SIGNED")),
             text(stringOf(version, "path")), text(stringOf(version, "relativePath")), text(stringOf(version, "sha256")),
             version.value(QLatin1String("sizeBytes")).toInteger(0),
             stringOr(version, "mimeType", QStringLiteral("application/pdf")),
             stringOr(version, "serverVersionId", versionId), now});
        m_db.run(QStringLiteral("UPDATE local_documents SET current_version_id = ?, status = ?, local_state = 'LOCAL_ONLY', "
                           "server_document_id = COALESCE(server_document_id, ?), updated_at = ?, last_error = '' "
                           "WHERE id = ?"),
            {versionId, stringOr(version, "status", QStringLiteral("SIGNED")),
             nullableText(stringOf(version, "serverDocumentId")), now, text(stringOf(version, "documentId"))});
    });
    return getVersion(versionId);
}

void DocumentCatalogue::markUploaded(const QString &versionId, const QJsonObject &serverDocument)
{
    const QString serverVersionId =
        serverDocument.value(QLatin1String("latest_version")).toObject().value(QLatin1String("id")).toString();
    m_db.inTransaction([&] {
        m_db.run(QStringLiteral("UPDATE local_versions SET server_version_id = ? WHERE id = ?"),
            {nullableText(serverVersionId), versionId});
        m_db.run(QStringLiteral("UPDATE local_documents SET server_document_id = ?, status = 'UPLOADED', "
                           "local_state = 'SERVER_TRANSIENT', last_error = '', updated_at = ? WHERE current_version_id = ?"),
            {nullableText(stringOf(serverDocument, "id")), nowText(), versionId});
    });
}

void DocumentCatalogue::markUploadFailed(const QString &versionId, const QString &error)
{
    m_db.run(QStringLiteral("UPDATE local_documents SET status = 'FAILED', local_state = 'LOCAL_ONLY', last_error = ?, "
                       "updated_at = ? WHERE current_version_id = ?"),
        {text(error), nowText(), versionId});
}

QJsonObject DocumentCatalogue::setDocumentStatus(const QString &documentId, const QString &status, const QString &error)
{
    m_db.run(QStringLiteral("UPDATE local_documents SET status = ?, last_error = ?, updated_at = ? WHERE id = ?"),
        {text(status), text(error), nowText(), documentId});
    return getDocument(documentId);
}

QJsonObject DocumentCatalogue::trimVersion(QJsonObject version)
{
    removeEmptyKeys(version, {"server_version_id"});
    return version;
}

QJsonObject DocumentCatalogue::trimJob(QJsonObject job)
{
    removeEmptyKeys(job, {"server_job_id", "server_document_id", "result_version_id"});
    return job;
}

QJsonObject DocumentCatalogue::trimDocument(QJsonObject document, const QJsonArray &versions)
{
    removeEmptyKeys(document, {"server_document_id", "active_flow_id", "missing_since", "hidden_at", "purge_after",
                               "purged_at"});
    if (document.value(QLatin1String("cloud_state")).toString().isEmpty())
        document.insert(QStringLiteral("cloud_state"), QStringLiteral("LOCAL"));
    // Versions arrive oldest first: the last one is the fallback when no id matches.
    const QString currentId = document.value(QLatin1String("current_version_id")).toString();
    QJsonObject current;
    for (const QJsonValue &value : versions) {
        const QJsonObject version = value.toObject();
        if (version.value(QLatin1String("id")).toString() == currentId) {
            current = version;
            break;
        }
    }
    if (current.isEmpty() && !versions.isEmpty())
        current = versions.last().toObject();
    if (!current.isEmpty())
        document.insert(QStringLiteral("current_version"), trimVersion(current));
    return document;
}
