// DocumentCatalogue: reads and updates of documents, versions and jobs.
#include "store/documentcatalogue.h"
#include "store/localstore_values.h"
#include "store/jsonrowshape.h"
#include "store/sqliterow.h"
#include "store/localstoreconnection.h"
#include "failure.h"

#include <QHash>
#include <QJsonArray>

#include <iterator>
#include <optional>
#include <utility>

using localstore::newId;
using localstore::nowText;
using localstore::nullableText;
using localstore::orDefault;
using localstore::stringOf;
using localstore::stringOr;
using localstore::text;

namespace {

// The columns of a version, in the order readVersion reads them and the joined listing
// selects them.
constexpr const char *kVersionColumns[] = {"id", "document_id", "kind", "path", "relative_path", "sha256",
                                           "size_bytes", "mime_type", "server_version_id", "created_at"};
// Ten columns. readDocuments uses this count to find where a joined row's version columns begin.
constexpr int kVersionColumnCount = int(std::size(kVersionColumns));

// `table` is the alias with its dot, or empty.
QString versionColumns(const QString &table)
{
    // With "v." this gives "v.id, v.document_id, ..."; with an empty alias it gives the bare
    // names.
    QStringList columns;
    for (const char *column : kVersionColumns)
        columns.append(table + QLatin1String(column));
    return columns.join(QStringLiteral(", "));
}

// Makes the page's object of some of a row's columns: each by its name (NULL as null, integers
// as numbers), without the optional ones that are empty or NULL, with a default for a column
// that must not be empty, and with a value the caller adds under its own key. Rows differ only
// in which optional columns are empty; each such set has its shape, made at its first row.
class RowObjectReader
{
public:
    // Column ranges are by position in the row; leftOutWhenEmpty and defaultedColumn are matched
    // by column name.
    struct Rules
    {
        int firstColumn = 0;
        int columnCount = -1;   // -1: to the row's end
        QList<const char *> leftOutWhenEmpty;
        const char *defaultedColumn = nullptr;   // its empty value reads as defaultValue
        const char *defaultValue = nullptr;
        const char *addedKey = nullptr;   // the key read()'s `added` goes under
    };

    explicit RowObjectReader(const Rules &rules) : m_rules(rules) {}

    // `added` is left out when undefined.
    QJsonObject read(const SqliteRow &row, const QJsonValue &added = QJsonValue(QJsonValue::Undefined))
    {
        learnColumnsOnce(row);
        // One bit per optional column that holds a value, plus bit 31 for the added value. For
        // example, a document with only server_document_id set and a current version gives bit 0 |
        // bit 31.
        quint32 present = added.isUndefined() ? 0 : kAddedBit;
        for (int i = 0; i < m_optionalColumns.size(); ++i) {
            if (!row.isNullOrEmpty(m_optionalColumns.at(i)))
                present |= 1u << i;
        }
        const Shape &shape = shapeFor(present);
        return shape.keys.make([&](int key) {
            // kAddedColumn marks the added key's slot, because that key has no column of its own.
            const int column = shape.columns.at(key);
            if (column == kAddedColumn)
                return added;
            // For documents, an empty or NULL cloud_state reads as "LOCAL"; cloud_state is never
            // left out.
            if (column == m_defaultedColumn && row.isNullOrEmpty(column))
                return QJsonValue(QLatin1String(m_rules.defaultValue));
            return row.json(column);
        });
    }

    // Returns -1 for a name outside the reader's column range.
    int columnOf(const SqliteRow &row, const char *name)
    {
        learnColumnsOnce(row);
        return m_columnOf.value(QLatin1String(name), -1);
    }

private:
    static constexpr quint32 kAddedBit = 1u << 31;
    static constexpr int kAddedColumn = -1;

    struct Shape
    {
        JsonRowShape keys;
        QList<int> columns;   // the column of each key, in the keys' order
    };

    // The names are learned from the first row only, which holds because every row of one
    // statement has the same columns.
    void learnColumnsOnce(const SqliteRow &row)
    {
        if (!m_names.isEmpty())
            return;
        const int end = m_rules.columnCount < 0 ? row.columnCount() : m_rules.firstColumn + m_rules.columnCount;
        for (int column = m_rules.firstColumn; column < end; ++column) {
            const QString name = row.columnName(column);
            m_names.append(name);
            m_columnOf.insert(name, column);
            // An optional column's position in m_optionalColumns is its bit number in `present`.
            for (const char *optional : std::as_const(m_rules.leftOutWhenEmpty)) {
                if (name == QLatin1String(optional))
                    m_optionalColumns.append(column);
            }
        }
        if (m_rules.defaultedColumn)
            m_defaultedColumn = m_columnOf.value(QLatin1String(m_rules.defaultedColumn), -1);
    }

    const Shape &shapeFor(quint32 present)
    {
        const auto known = m_shapes.constFind(present);
        if (known != m_shapes.constEnd())
            return *known;
        // The keys keep the row's column order, the added key goes last, and an optional key
        // appears only when its bit is set.
        QStringList keys;
        for (const QString &name : std::as_const(m_names)) {
            const qsizetype optional = m_optionalColumns.indexOf(m_columnOf.value(name));
            if (optional < 0 || (present & (1u << optional)))
                keys.append(name);
        }
        if (present & kAddedBit)
            keys.append(QLatin1String(m_rules.addedKey));
        Shape shape{JsonRowShape(keys), {}};
        for (const QString &key : shape.keys.keys())
            shape.columns.append(m_columnOf.value(key, kAddedColumn));
        // Each distinct set of present optional columns is built once and then reused for later
        // rows.
        return *m_shapes.insert(present, shape);
    }

    Rules m_rules;
    QStringList m_names;
    QHash<QString, int> m_columnOf;
    QList<int> m_optionalColumns;
    int m_defaultedColumn = -1;
    QHash<quint32, Shape> m_shapes;
};

// A document's columns: the first `count` of a joined row (its version's follow).
RowObjectReader::Rules documentRules(int count)
{
    // The first `count` columns are the document's own (d.*). The version object goes under
    // current_version.
    return {0, count, {"server_document_id", "active_flow_id", "missing_since", "hidden_at", "purge_after", "purged_at"},
            "cloud_state", "LOCAL", "current_version"};
}

// A version as a document's current_version shows it: the columns from `firstColumn` on, in
// versionColumns() order.
RowObjectReader::Rules versionRules(int firstColumn)
{
    return {firstColumn, kVersionColumnCount, {"server_version_id"}, nullptr, nullptr, nullptr};
}

// A job as the page sees it: every column, without the ids it does not have yet.
RowObjectReader::Rules jobRules()
{
    // Bound to no column count, so every column of local_jobs is read.
    return {0, -1, {"server_job_id", "server_document_id", "result_version_id"}, nullptr, nullptr, nullptr};
}

// Every column as stored.
RowObjectReader::Rules allColumns() { return {}; }

// The page's objects of the rows the statement (with `values` bound) finds, in its order.
QJsonArray readRows(LocalStoreConnection &db, const QString &sql, const QStringList &values,
                    const RowObjectReader::Rules &rules)
{
    QJsonArray rows;
    // One reader per call, so all rows of the statement share the shapes it learns.
    RowObjectReader reader(rules);
    db.readEachRow(sql, values, [&](const SqliteRow &row) { rows.append(reader.read(row)); });
    return rows;
}

// A row of versionColumns().
LocalVersion readVersion(const SqliteRow &row)
{
    // The indexes must follow the order of kVersionColumns.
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

}  // namespace

QJsonObject DocumentCatalogue::getDocument(const QString &documentId)
{
    // QJsonArray::at out of range yields an undefined value, so an unknown id gives an empty
    // object.
    return readDocuments(QStringLiteral("WHERE d.id = ?"), {documentId}).at(0).toObject();
}

QJsonObject DocumentCatalogue::getDocumentByServerId(const QString &serverDocumentId)
{
    // If several documents share a server id, the most recently updated one is returned.
    return readDocuments(QStringLiteral("WHERE d.server_document_id = ? ORDER BY d.updated_at DESC LIMIT 1"),
                         {serverDocumentId})
        .at(0)
        .toObject();
}

QJsonArray DocumentCatalogue::readDocuments(const QString &clauses, const QStringList &values)
{
    // Each row brings its current version along. A document whose current_version_id names
    // none of its versions (only outside changes to the catalogue do that) shows its newest
    // one, looked up afterwards.
    const QString sql = QStringLiteral("SELECT d.*, ") + versionColumns(QStringLiteral("v."))
        + QStringLiteral(" FROM local_documents d LEFT JOIN local_versions v "
                         "ON v.id = d.current_version_id AND v.document_id = d.id ")
        + clauses;
    QJsonArray documents;
    QList<std::pair<qsizetype, QString>> withoutCurrent;
    std::optional<RowObjectReader> documentReader;
    std::optional<RowObjectReader> versionReader;
    m_db.readEachRow(sql, values, [&](const SqliteRow &row) {
        // The version columns are the last ten of the row. For example, if d.* gave 16 columns, a
        // row has 26 and the version starts at column 16.
        const int versionFrom = row.columnCount() - kVersionColumnCount;
        // The readers are built at the first row because the document column count is known only
        // from a real row.
        if (!documentReader) {
            documentReader.emplace(documentRules(versionFrom));
            versionReader.emplace(versionRules(versionFrom));
        }
        // The version id is NULL only when the LEFT JOIN matched no version. Such documents are
        // read without a current_version and remembered with their position.
        if (row.isNull(versionFrom)) {
            withoutCurrent.append({documents.size(), row.text(documentReader->columnOf(row, "id"))});
            documents.append(documentReader->read(row));
        } else {
            documents.append(documentReader->read(row, versionReader->read(row)));
        }
    });
    // This costs one extra query per document that had no joined version, run after all rows are
    // read.
    for (const auto &[index, documentId] : std::as_const(withoutCurrent)) {
        const QJsonObject newest = newestVersion(documentId);
        // A document with no versions at all keeps no current_version key.
        if (newest.isEmpty())
            continue;
        QJsonObject document = documents.at(index).toObject();
        document.insert(QStringLiteral("current_version"), newest);
        documents.replace(index, document);
    }
    return documents;
}

QJsonObject DocumentCatalogue::newestVersion(const QString &documentId)
{
    // rowid breaks ties between versions with the same created_at. The result is an empty object
    // when the document has no versions.
    return readRows(m_db,
                    QStringLiteral("SELECT ") + versionColumns(QString())
                        + QStringLiteral(" FROM local_versions WHERE document_id = ? "
                                         "ORDER BY created_at DESC, rowid DESC LIMIT 1"),
                    {documentId}, versionRules(0))
        .at(0)
        .toObject();
}

QList<LocalVersion> DocumentCatalogue::readVersions(const QString &sql, const QString &value)
{
    QList<LocalVersion> versions;
    m_db.readEachRow(sql, {value}, [&versions](const SqliteRow &row) { versions.append(readVersion(row)); });
    return versions;
}

std::optional<LocalVersion> DocumentCatalogue::firstVersion(const QString &sql, const QString &value)
{
    const QList<LocalVersion> versions = readVersions(sql, value);
    // Only the first row is used; an empty result gives nullopt.
    return versions.isEmpty() ? std::nullopt : std::optional<LocalVersion>(versions.first());
}

std::optional<LocalVersion> DocumentCatalogue::getCurrentVersion(const QString &documentId)
{
    // nullopt when the document is unknown or its current_version_id names no version.
    return firstVersion(QStringLiteral("SELECT ") + versionColumns("v.")
                            + QStringLiteral(" FROM local_documents d JOIN local_versions v "
                                             "ON v.id = d.current_version_id WHERE d.id = ?"),
                        documentId);
}

std::optional<LocalVersion> DocumentCatalogue::getVersion(const QString &versionId)
{
    return firstVersion(
        QStringLiteral("SELECT ") + versionColumns(QString()) + QStringLiteral(" FROM local_versions WHERE id = ?"), versionId);
}

QList<LocalVersion> DocumentCatalogue::listVersions(const QString &documentId)
{
    // Oldest first; rowid orders versions created at the same time.
    return readVersions(QStringLiteral("SELECT ") + versionColumns(QString())
                            + QStringLiteral(" FROM local_versions WHERE document_id = ? ORDER BY created_at ASC, rowid ASC"),
                        documentId);
}

QJsonArray DocumentCatalogue::listDocuments(const QJsonObject &filter)
{
    const bool includeHidden = filter.value(QLatin1String("includeHidden")).toBool(false);
    const QString query = stringOf(filter, "query").trimmed().toLower();
    const QString status = stringOf(filter, "status").trimmed();

    QStringList conditions;
    QStringList values;
    // Missing and purged documents are hidden unless includeHidden is set or the filter asks for
    // status MISSING itself.
    if (!includeHidden && status != QLatin1String("MISSING"))
        conditions << QStringLiteral("(d.status <> 'MISSING' AND COALESCE(d.purged_at, '') = '')");
    if (!query.isEmpty()) {
        conditions << QStringLiteral("(lower(d.title) LIKE ? OR lower(d.original_name) LIKE ?)");
        // The query is lowercased and matched anywhere in the title or original name. For example,
        // query " Sut " gives the pattern "%sut%", bound twice.
        const QString pattern = QLatin1Char('%') + query + QLatin1Char('%');
        values << pattern << pattern;
    }
    if (!status.isEmpty()) {
        conditions << QStringLiteral("d.status = ?");
        values << status;
    }
    QString clauses;
    if (!conditions.isEmpty())
        clauses += QStringLiteral("WHERE ") + conditions.join(QStringLiteral(" AND ")) + QLatin1Char(' ');
    // With no filter, the clauses are just this ordering, so every document is listed, newest
    // update first.
    clauses += QStringLiteral("ORDER BY d.updated_at DESC, d.created_at DESC");
    return readDocuments(clauses, values);
}

QJsonArray DocumentCatalogue::listJobs(const QString &documentId)
{
    // A blank document id lists the 500 most recently updated jobs across all documents; a given
    // id lists all of that document's jobs.
    return documentId.trimmed().isEmpty()
        ? readRows(m_db, QStringLiteral("SELECT * FROM local_jobs ORDER BY updated_at DESC LIMIT 500"), {}, jobRules())
        : readRows(m_db, QStringLiteral("SELECT * FROM local_jobs WHERE document_id = ? ORDER BY updated_at DESC"), {documentId},
                   jobRules());
}

QJsonObject DocumentCatalogue::createJob(const QJsonObject &job)
{
    // The caller's id is kept when present; otherwise a new one is made. The status defaults to
    // QUEUED.
    const QString id = stringOr(job, "id", newId());
    const QString now = nowText();
    m_db.run(QStringLiteral("INSERT INTO local_jobs (id, document_id, type, method, status, server_job_id, server_document_id, "
                       "result_version_id, error, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, '', ?, ?)"),
        {id, text(stringOf(job, "documentId")), text(stringOf(job, "type")), text(stringOf(job, "method")),
         stringOr(job, "status", QStringLiteral("QUEUED")), nullableText(stringOf(job, "serverJobId")),
         nullableText(stringOf(job, "serverDocumentId")), now, now});
    // The job is read back in the page's shape, so ids that are not yet set are left out.
    return readRows(m_db, QStringLiteral("SELECT * FROM local_jobs WHERE id = ?"), {id}, jobRules()).at(0).toObject();
}

void DocumentCatalogue::updateJob(const QString &jobId, const QJsonObject &patch)
{
    // Every column is read as stored, so the keys are column names; an unknown job gives an empty
    // object.
    const QJsonObject stored =
        readRows(m_db, QStringLiteral("SELECT * FROM local_jobs WHERE id = ?"), {jobId}, allColumns()).at(0).toObject();
    if (stored.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_LOCAL_JOB_NOT_FOUND");
    const QJsonValue patchStatus = patch.value(QLatin1String("status"));
    // A status that is not a string in the patch keeps the stored status.
    const QString status = patchStatus.isString() ? patchStatus.toString() : stringOf(stored, "status");
    // A key present in the patch wins even when empty; an absent key keeps the stored value.
    auto pick = [&](const char *key) -> QVariant {
        const QJsonValue value = patch.contains(QLatin1String(key)) ? patch.value(QLatin1String(key))
                                                                     : stored.value(QLatin1String(key));
        return value.isNull() || value.isUndefined() ? QVariant(QMetaType::fromType<QString>()) : text(value.toString());
    };
    // error always goes through text, unlike the id columns, which can be null.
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
    // A blank title falls back to a fixed name; original_name adds ".pdf".
    const QString name = title.trimmed().isEmpty() ? QStringLiteral("Sujungtas PDF") : title;
    const QString now = nowText();
    // current_version_id names a version that does not exist yet. Until one is written, the
    // returned document falls back to its newest version, and with none it has no current_version.
    m_db.run(QStringLiteral("INSERT INTO local_documents (id, title, original_name, status, source, local_state, "
                       "current_version_id, server_document_id, active_flow_id, last_error, created_at, updated_at) "
                       "VALUES (?, ?, ?, 'PROCESSING', 'SERVER_GENERATED', 'PENDING_MIRROR', ?, ?, NULL, '', ?, ?)"),
        {documentId, name, name + QStringLiteral(".pdf"), versionId, nullableText(serverDocumentId), now, now});
    return getDocument(documentId);
}

LocalVersion DocumentCatalogue::upsertVersion(const VersionRecord &version)
{
    // A caller without an id gets a new version; with an id, an existing row is updated.
    const QString versionId = orDefault(version.id, newId());
    const QString now = nowText();
    // The transaction keeps the version row and the document's pointer to it together.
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
        // The version becomes current. The server document id is filled only when the document had
        // none yet.
        m_db.run(QStringLiteral("UPDATE local_documents SET current_version_id = ?, status = ?, "
                                "local_state = 'LOCAL_ONLY', server_document_id = COALESCE(server_document_id, ?), "
                                "updated_at = ?, last_error = '' WHERE id = ?"),
                 {versionId, orDefault(version.documentStatus, QStringLiteral("SIGNED")),
                  nullableText(version.serverDocumentId), now, text(version.documentId)});
    });
    // An empty LocalVersion comes back if the row cannot be read back.
    return getVersion(versionId).value_or(LocalVersion());
}

void DocumentCatalogue::markUploaded(const QString &versionId, const QJsonObject &serverDocument)
{
    // The server version id comes from latest_version.id of the service's answer.
    const QString serverVersionId =
        serverDocument.value(QLatin1String("latest_version")).toObject().value(QLatin1String("id")).toString();
    m_db.inTransaction([&] {
        m_db.run(QStringLiteral("UPDATE local_versions SET server_version_id = ? WHERE id = ?"),
            {nullableText(serverVersionId), versionId});
        // The document is found by its current version. A version that is no longer current gets
        // its server id, but its document is not changed.
        m_db.run(QStringLiteral("UPDATE local_documents SET server_document_id = ?, status = 'UPLOADED', "
                           "local_state = 'SERVER_TRANSIENT', last_error = '', updated_at = ? WHERE current_version_id = ?"),
            {nullableText(stringOf(serverDocument, "id")), nowText(), versionId});
    });
}

void DocumentCatalogue::markUploadFailed(const QString &versionId, const QString &error)
{
    // As in markUploaded, only the document whose current version this is is marked.
    m_db.run(QStringLiteral("UPDATE local_documents SET status = 'FAILED', local_state = 'LOCAL_ONLY', last_error = ?, "
                       "updated_at = ? WHERE current_version_id = ?"),
        {text(error), nowText(), versionId});
}

QJsonObject DocumentCatalogue::setDocumentStatus(const QString &documentId, const QString &status, const QString &error)
{
    m_db.run(QStringLiteral("UPDATE local_documents SET status = ?, last_error = ?, updated_at = ? WHERE id = ?"),
        {text(status), text(error), nowText(), documentId});
    // Returns the document as it now reads: an empty object when the id is unknown.
    return getDocument(documentId);
}
