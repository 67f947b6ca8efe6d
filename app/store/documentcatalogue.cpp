// DocumentCatalogue: reads and updates of documents, versions and jobs.
#include "store/documentcatalogue.h"
#include "store/localstore_values.h"
#include "store/sqliterow.h"
#include "store/localstoreconnection.h"
#include "failure.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

#include <algorithm>

using localstore::columnText;
using localstore::newId;
using localstore::nowText;
using localstore::nullableText;
using localstore::orDefault;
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

// The columns readVersion reads, in its order; `table` is the alias with its dot, or empty.
QString versionColumns(const QString &table)
{
    QStringList columns;
    for (const char *column : {"id", "document_id", "kind", "path", "relative_path", "sha256", "size_bytes",
                               "mime_type", "server_version_id", "created_at"})
        columns.append(table + QLatin1String(column));
    return columns.join(QStringLiteral(", "));
}

LocalVersion readVersion(const QSqlQuery &query)
{
    LocalVersion version;
    version.id = columnText(query, 0);
    version.documentId = columnText(query, 1);
    version.kind = columnText(query, 2);
    version.path = columnText(query, 3);
    version.relativePath = columnText(query, 4);
    version.sha256 = columnText(query, 5);
    version.sizeBytes = query.value(6).toLongLong();
    version.mimeType = columnText(query, 7);
    version.serverVersionId = columnText(query, 8);
    version.createdAt = columnText(query, 9);
    return version;
}

// Columns a document leaves out when they are empty or NULL.
bool isLeftOutWhenEmpty(const QString &column)
{
    for (const char *name : {"server_document_id", "active_flow_id", "missing_since", "hidden_at", "purge_after",
                             "purged_at"}) {
        if (column == QLatin1String(name))
            return true;
    }
    return false;
}

// Makes the page's object of a local_documents row: every column by its name (NULL as null,
// integers as numbers), without the empty optional ones, and cloud_state LOCAL when empty.
// The columns are inserted in the order of their names, which is the order the object keeps
// them in, so that each insert goes at the end.
class DocumentRowReader
{
public:
    QJsonObject read(const SqliteRow &row)
    {
        if (m_columns.isEmpty())
            learnColumns(row);
        QJsonObject document;
        for (const Column &column : std::as_const(m_columns)) {
            QJsonValue value = row.json(column.index);
            if (column.isCloudState && value.toString().isEmpty())
                value = QStringLiteral("LOCAL");
            else if (column.leftOutWhenEmpty && (value.isNull() || (value.isString() && value.toString().isEmpty())))
                continue;
            document.insert(column.name, value);
        }
        return document;
    }
    int idColumn() const { return m_idColumn; }

private:
    struct Column
    {
        QString name;
        int index = 0;
        bool leftOutWhenEmpty = false;
        bool isCloudState = false;
    };

    void learnColumns(const SqliteRow &row)
    {
        for (int index = 0; index < row.columnCount(); ++index) {
            const QString name = row.columnName(index);
            if (name == QLatin1String("id"))
                m_idColumn = index;

            m_columns.append(Column{name, index, isLeftOutWhenEmpty(name), name == QLatin1String("cloud_state")});
        }
        std::sort(m_columns.begin(), m_columns.end(), [](const Column &a, const Column &b) { return a.name < b.name; });
    }

    QList<Column> m_columns;
    int m_idColumn = 0;
};

// A row of versionColumns() read straight from SQLite.
LocalVersion readVersionRow(const SqliteRow &row)
{
    LocalVersion version;
    version.id = row.text(0);
    version.documentId = row.text(1);
    version.kind = row.text(2);
    version.path = row.text(3);
    version.relativePath = row.text(4);
    version.sha256 = row.text(5);
    version.sizeBytes = row.integer(6);
    version.mimeType = row.text(7);
    version.serverVersionId = row.text(8);
    version.createdAt = row.text(9);
    return version;
}

// A text column as a row shows it: NULL as null.
QJsonValue textValue(const QString &value) { return value.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(value); }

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

std::optional<LocalVersion> DocumentCatalogue::getCurrentVersion(const QString &documentId)
{
    return m_db.first(QStringLiteral("SELECT ") + versionColumns("v.")
                          + QStringLiteral(" FROM local_documents d JOIN local_versions v "
                                           "ON v.id = d.current_version_id WHERE d.id = ?"),
                      {documentId}, readVersion);
}

std::optional<LocalVersion> DocumentCatalogue::getVersion(const QString &versionId)
{
    return m_db.first(QStringLiteral("SELECT ") + versionColumns(QString())
                          + QStringLiteral(" FROM local_versions WHERE id = ?"),
                      {versionId}, readVersion);
}

QList<LocalVersion> DocumentCatalogue::listVersions(const QString &documentId)
{
    return m_db.rows(QStringLiteral("SELECT ") + versionColumns(QString())
                         + QStringLiteral(" FROM local_versions WHERE document_id = ? ORDER BY created_at ASC, rowid ASC"),
                     {documentId}, readVersion);
}

QJsonArray DocumentCatalogue::listDocuments(const QJsonObject &filter)
{
    const bool includeHidden = filter.value(QLatin1String("includeHidden")).toBool(false);
    const QString query = stringOf(filter, "query").trimmed().toLower();
    const QString status = stringOf(filter, "status").trimmed();

    QStringList conditions;
    QStringList values;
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
    // The rows are read straight from SQLite and each document object is made once, already
    // trimmed: a listing of the whole catalogue is what the page asks for most.
    QList<QJsonObject> documents;
    QStringList documentIds;
    DocumentRowReader reader;
    m_db.readEachRow(sql, values, [&](const SqliteRow &row) {
        documents.append(reader.read(row));
        documentIds.append(row.text(reader.idColumn()));
    });
    if (documents.isEmpty())
        return QJsonArray();

    // One statement for all versions. The ids travel as one JSON array: with one "?" per
    // document, SQLite's parser and the binder look every placeholder up by position,
    // which grows with the square of the count (0.5 s of 0.6 s for 10,000 documents).
    QHash<QString, QList<LocalVersion>> versionsByDocument;
    versionsByDocument.reserve(documents.size());
    m_db.readEachRow(QStringLiteral("SELECT ") + versionColumns(QString())
                         + QStringLiteral(" FROM local_versions WHERE document_id IN (SELECT value FROM json_each(?)) "
                                          "ORDER BY document_id ASC, created_at ASC, rowid ASC"),
                     {QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(documentIds)).toJson(QJsonDocument::Compact))},
                     [&](const SqliteRow &row) {
                         LocalVersion version = readVersionRow(row);
                         versionsByDocument[version.documentId].append(std::move(version));
                     });

    QJsonArray result;
    for (qsizetype i = 0; i < documents.size(); ++i)
        result.append(withCurrentVersion(std::move(documents[i]), versionsByDocument.value(documentIds.at(i))));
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
        throw orvane::Failure("ORVANE_SIGN_LOCAL_JOB_NOT_FOUND");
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

LocalVersion DocumentCatalogue::upsertVersion(const VersionRecord &version)
{
    const QString versionId = orDefault(version.id, newId());
    const QString now = nowText();
    m_db.inTransaction([&] {
        m_db.run(QStringLiteral("INSERT INTO local_versions (id, document_id, kind, path, relative_path, sha256, "
                                "size_bytes, mime_type, server_version_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                                "?, ?) ON CONFLICT(id) DO UPDATE SET path = excluded.path, relative_path = "
                                "excluded.relative_path, sha256 = excluded.sha256, size_bytes = excluded.size_bytes, "
                                "mime_type = excluded.mime_type, server_version_id = excluded.server_version_id"),
                 {versionId, text(version.documentId), orDefault(version.kind, QStringLiteral("SIGNED")),
                  text(version.path), text(version.relativePath), text(version.sha256), version.sizeBytes,
                  orDefault(version.mimeType, QStringLiteral("application/pdf")),
                  orDefault(version.serverVersionId, versionId), now});
        m_db.run(QStringLiteral("UPDATE local_documents SET current_version_id = ?, status = ?, "
                                "local_state = 'LOCAL_ONLY', server_document_id = COALESCE(server_document_id, ?), "
                                "updated_at = ?, last_error = '' WHERE id = ?"),
                 {versionId, orDefault(version.documentStatus, QStringLiteral("SIGNED")),
                  nullableText(version.serverDocumentId), now, text(version.documentId)});
    });
    return getVersion(versionId).value_or(LocalVersion());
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

QJsonObject DocumentCatalogue::versionRow(const LocalVersion &version)
{
    QJsonObject row{
        {QStringLiteral("id"), textValue(version.id)},
        {QStringLiteral("document_id"), textValue(version.documentId)},
        {QStringLiteral("kind"), textValue(version.kind)},
        {QStringLiteral("path"), textValue(version.path)},
        {QStringLiteral("relative_path"), textValue(version.relativePath)},
        {QStringLiteral("sha256"), textValue(version.sha256)},
        {QStringLiteral("size_bytes"), version.sizeBytes},
        {QStringLiteral("mime_type"), textValue(version.mimeType)},
        {QStringLiteral("created_at"), textValue(version.createdAt)},
    };
    if (!version.serverVersionId.isEmpty())
        row.insert(QStringLiteral("server_version_id"), version.serverVersionId);
    return row;
}

QJsonObject DocumentCatalogue::trimJob(QJsonObject job)
{
    removeEmptyKeys(job, {"server_job_id", "server_document_id", "result_version_id"});
    return job;
}

QJsonObject DocumentCatalogue::trimDocument(QJsonObject document, const QList<LocalVersion> &versions)
{
    removeEmptyKeys(document, {"server_document_id", "active_flow_id", "missing_since", "hidden_at", "purge_after",
                               "purged_at"});
    if (document.value(QLatin1String("cloud_state")).toString().isEmpty())
        document.insert(QStringLiteral("cloud_state"), QStringLiteral("LOCAL"));
    return withCurrentVersion(std::move(document), versions);
}

QJsonObject DocumentCatalogue::withCurrentVersion(QJsonObject document, const QList<LocalVersion> &versions)
{
    // Versions arrive oldest first: the last one is the fallback when no id matches.
    const QString currentId = document.value(QLatin1String("current_version_id")).toString();
    const LocalVersion *current = nullptr;
    for (const LocalVersion &version : versions) {
        if (version.id == currentId) {
            current = &version;
            break;
        }
    }
    if (!current && !versions.isEmpty())
        current = &versions.last();
    if (current)
        document.insert(QStringLiteral("current_version"), versionRow(*current));
    return document;
}
