// DocumentImport: importing files into the catalogue, file handles and id resolution.
#include "store/documentimport.h"
#include "store/documentcatalogue.h"
#include "store/localroot.h"
#include "store/localstore.h"
#include "store/localstore_values.h"
#include "store/localstoreconnection.h"

#include "store/hashingpool.h"
#include "store/jsonrowshape.h"
#include "store/localpathrules.h"
#include "sha2digest.h"
#include "failure.h"

#include <QDir>
#include <QMutexLocker>
#include <QtConcurrent/QtConcurrentMap>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlQuery>

#include <string>

using localstore::newId;
using localstore::nowText;
using localstore::orDefault;
using localstore::text;

namespace {

// Cap on the entries of one importFiles call, counted before blanks and duplicates are dropped:
// 101 paths fail even if most of them are blank.
constexpr int kMaxImportPaths = 100;

// Row reader for single-column queries: column 0 as text, used with m_db.first, where a missing
// row becomes an empty string through value_or.
QString firstText(const QSqlQuery &query) { return query.value(0).toString(); }

}  // namespace

// Hex SHA-256 of the file's whole content. The path goes through QFile::encodeName so the native
// file-name encoding reaches the digest, and an unreadable file throws instead of returning an
// empty hash.
QString DocumentImport::hashFileAt(const QString &path)
{
    std::string hex;
    if (!orvane::Sha2Digest::hexOfFile(orvane::Sha2Algorithm::Sha256, QFile::encodeName(path).toStdString(), &hex))
        throw orvane::Failure("ORVANE_SIGN_LOCAL_FILE_READ_FAILED");
    return QString::fromStdString(hex);
}

QJsonArray DocumentImport::importFiles(const QStringList &paths)
{
    // The limit is checked before the writers lock is taken, so an oversized request never waits
    // for that lock.
    if (paths.size() > kMaxImportPaths)
        throw orvane::Failure("ORVANE_SIGN_IMPORT_TOO_MANY_FILES");
    // The catalogue's writer mutex is held for the whole call, hashing included, which is why the
    // hashes run on the dedicated hashing pool.
    const QMutexLocker writers(&LocalStoreConnection::writers());

    // First the file work (checks, copies, hashes) without the database's write lock, then
    // every insert in one short transaction, each file under its own savepoint so that one
    // failing file leaves the others.
    struct Pending
    {
        QString sourcePath;
        ImportRecord record;
        QString error;
    };
    QList<Pending> pending;
    QSet<QString> seen;
    for (const QString &path : paths) {
        if (path.trimmed().isEmpty())
            continue;
        // Entries are deduplicated by LocalPathRules::pathKey of the absolute path, so repeated
        // entries yield one result, and the first occurrence keeps its place in the results.
        const QString absolute = QFileInfo(path).absoluteFilePath();
        const QString key = LocalPathRules::pathKey(absolute);
        if (absolute.trimmed().isEmpty() || seen.contains(key))
            continue;
        seen.insert(key);
        Pending item{absolute, ImportRecord(), QString()};
        try {
            // Hashing is left out here (withHash false) and done for all files together below. A
            // failed check or copy becomes this file's error text, and the loop goes on.
            item.record = prepareImport(absolute, false);
        } catch (const std::exception &error) {
            item.error = QString::fromUtf8(error.what());
        }
        pending.append(item);
    }
    // Reached only when every path was blank, since a rejected file still stays in pending with
    // its error: ["", "  "] throws, while [] returns an empty array.
    if (pending.isEmpty() && !paths.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_IMPORT_FILES_REQUIRED");
    // The files are hashed side by side on the hashing pool; each hash touches only its file.
    QStringList toHash;
    for (const Pending &item : std::as_const(pending)) {
        if (item.error.isEmpty())
            toHash.append(item.record.path);
    }
    // blockingMapped keeps toHash's order. A read failure yields an empty string rather than an
    // exception escaping the pool thread.
    const QList<QString> hashes = QtConcurrent::blockingMapped(catalogueHashingPool(), toHash, [](const QString &file) {
        std::string hex;
        return orvane::Sha2Digest::hexOfFile(orvane::Sha2Algorithm::Sha256, QFile::encodeName(file).toStdString(), &hex)
            ? QString::fromStdString(hex)
            : QString();
    });
    // next walks hashes in step with toHash, because both loops skip the same errored items. With
    // pending a (ok), b (error), c (ok), hashes holds the hashes of a and c, and next takes 0,
    // then 1.
    int next = 0;
    for (Pending &item : pending) {
        if (!item.error.isEmpty())
            continue;
        const QString hash = hashes.at(next++);
        if (hash.isEmpty())
            item.error = QStringLiteral("ORVANE_SIGN_LOCAL_FILE_READ_FAILED");
        else
            item.record.sha256 = hash;
    }

    QJsonArray results;
    m_db.ensureOpen();
    m_db.beginWriteBatch();
    try {
        // One entry per pending file, in pending's order: ok true with the summary, or ok false
        // with its error. An insert that throws is reported like a file that failed earlier.
        for (Pending &item : pending) {
            if (item.error.isEmpty()) {
                try {
                    QJsonObject entry = insertImportedDocument(item.record);
                    entry.insert(QStringLiteral("ok"), true);
                    entry.insert(QStringLiteral("sourcePath"), item.sourcePath);
                    results.append(entry);
                    m_db.batchStep();
                    continue;
                } catch (const std::exception &error) {
                    item.error = QString::fromUtf8(error.what());
                }
            }
            results.append(QJsonObject{
                {QStringLiteral("ok"), false},
                {QStringLiteral("name"), QFileInfo(item.sourcePath).fileName()},
                {QStringLiteral("sourcePath"), item.sourcePath},
                {QStringLiteral("error"), item.error},
            });
        }
        m_db.endWriteBatch();
    } catch (...) {
        m_db.abandonWriteBatch();
        throw;
    }
    return results;
}

// Single-file import: the same checks and copy, with the hash computed inline, under the writer
// mutex, and any failure thrown to the caller.
QJsonObject DocumentImport::importFile(const QString &path)
{
    const QMutexLocker writers(&LocalStoreConnection::writers());
    return insertImportedDocument(prepareImport(path));
}

ImportRecord DocumentImport::prepareImport(const QString &path, bool withHash)
{
    const QFileInfo source(path);
    // Checks run in order and the first one that fails is thrown: not a regular file, empty (size
    // 0, treated as not yet ready), over kMaxFileBytes, then a type not accepted for the file
    // name.
    if (!source.exists() || !source.isFile())
        throw orvane::Failure("ORVANE_SIGN_IMPORT_REQUIRES_FILE");
    if (source.size() < 1)
        throw orvane::Failure("ORVANE_SIGN_IMPORT_FILE_NOT_READY");
    if (source.size() > LocalPathRules::kMaxFileBytes)
        throw orvane::Failure("ORVANE_SIGN_IMPORT_TOO_LARGE");
    if (!LocalPathRules::isAcceptedType(source.fileName()))
        throw orvane::Failure("ORVANE_SIGN_IMPORT_UNSUPPORTED_TYPE");

    const QString root = m_root.resolved();
    // Judged by where the file really is: a file reached through a link out of the root is
    // copied in like any outside file, and one reached through a link inside is registered at
    // its real path (so it can be deleted, and the scan finds it under the same path).
    QString registered = source.canonicalFilePath();
    QString relative = LocalPathRules::relativePath(root, registered);
    // A file with an empty relative path or in an excluded place is copied into
    // Originalai/<year-month> under the root, under a sanitized, unused name. The copy becomes the
    // registered file, and its relative path is recomputed.
    if (relative.isEmpty() || LocalPathRules::isExcluded(relative, false, m_root.deletedFolderName())) {
        const QString month = LocalStore::currentTime().toLocalTime().toString(QStringLiteral("yyyy-MM"));
        const QString folder = QDir(root).filePath(QStringLiteral("Originalai/") + month);
        LocalRoot::ensureFolderInside(root, folder, "ORVANE_SIGN_IMPORT_COPY_FAILED");
        const QString name = LocalPathRules::sanitizeFileName(source.fileName(), QStringLiteral("Orvane_dokumentas"));
        const QString target = LocalPathRules::uniquePath(QDir(folder).filePath(name));
        if (!QFile::copy(registered, target))
            throw orvane::Failure("ORVANE_SIGN_IMPORT_COPY_FAILED");
        registered = target;
        relative = LocalPathRules::relativePath(root, registered);
    }

    // Facts are read from the registered file, so for a copy they describe the copy, not the
    // source.
    const QFileInfo file(registered);
    ImportRecord record;
    record.path = registered;
    record.relativePath = relative;
    record.name = file.fileName();
    record.title = LocalPathRules::titleFor(file.fileName());
    record.size = file.size();
    if (withHash)
        record.sha256 = hashFileAt(registered);
    record.mimeType = m_root.mimeTypeOf(registered);
    return record;
}

QJsonObject DocumentImport::insertImportedDocument(const ImportRecord &record)
{
    ImportRecord inserted = record;
    insertImportedRows(inserted);
    return insertSummary(inserted);
}

void DocumentImport::insertImportedRows(ImportRecord &record)
{
    const QString &path = record.path;
    // Empty ids, name and title are filled in on the caller's record, so insertSummary can report
    // them.
    record.documentId = orDefault(record.documentId, newId());
    record.versionId = orDefault(record.versionId, newId());
    record.name = orDefault(record.name, QFileInfo(path).fileName());
    record.title = orDefault(record.title, LocalPathRules::titleFor(QFileInfo(path).fileName()));
    const QString now = nowText();

    // Both rows are written in one transaction, so a document never exists without the ORIGINAL
    // version its current_version_id points at. The document starts LOCAL and LOCAL_ONLY, with no
    // server document.
    m_db.inTransaction([&] {
        m_db.run(QStringLiteral("INSERT INTO local_documents (id, title, original_name, status, source, local_state, "
                           "current_version_id, server_document_id, active_flow_id, last_error, created_at, updated_at) "
                           "VALUES (?, ?, ?, 'LOCAL', 'LOCAL_IMPORT', 'LOCAL_ONLY', ?, NULL, NULL, '', ?, ?)"),
            {record.documentId, text(record.title), text(record.name), record.versionId, now, now});
        m_db.run(QStringLiteral("INSERT INTO local_versions (id, document_id, kind, path, relative_path, sha256, size_bytes, "
                           "mime_type, server_version_id, created_at) VALUES (?, ?, 'ORIGINAL', ?, ?, ?, ?, ?, NULL, ?)"),
            {record.versionId, record.documentId, text(path), text(record.relativePath), text(record.sha256),
             record.size, text(record.mimeType), now});
    });
}

// A first scan returns one summary per file, so it is made the compact way.
QJsonObject DocumentImport::insertSummary(const ImportRecord &record)
{
    // Built once on first use; id repeats versionId.
    static const JsonRowShape shape(
        {"id", "documentId", "versionId", "name", "size", "sha256", "relativePath", "mimeType"});
    return shape.make({
        {QLatin1String("id"), record.versionId},
        {QLatin1String("documentId"), record.documentId},
        {QLatin1String("versionId"), record.versionId},
        {QLatin1String("name"), record.name},
        {QLatin1String("size"), record.size},
        {QLatin1String("sha256"), record.sha256},
        {QLatin1String("relativePath"), record.relativePath},
        {QLatin1String("mimeType"), record.mimeType},
    });
}

void DocumentImport::registerFileHandle(const QString &id, const QString &path)
{
    // Empty input, or a path outside the root, is ignored without error. INSERT OR REPLACE moves
    // an already registered id to the new path.
    if (id.isEmpty() || path.isEmpty())
        return;
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (!LocalPathRules::staysInsideRoot(m_root.resolved(), absolute))
        return;
    m_db.run(QStringLiteral("INSERT OR REPLACE INTO local_file_handles (id, path, created_at) VALUES (?, ?, ?)"),
        {id, absolute, nowText()});
}

QString DocumentImport::resolveIdToPath(const QString &id)
{
    // Lookup order: paths remembered by this instance, then registered file handles (only while
    // still inside the root), then version ids, then a document id's current version; the result
    // is empty when nothing matches. A handle now outside the root falls through to the version
    // lookup.
    const auto known = m_versionPaths.constFind(id);
    if (known != m_versionPaths.constEnd())
        return known.value();
    const QString handlePath =
        m_db.first(QStringLiteral("SELECT path FROM local_file_handles WHERE id = ?"), {id}, firstText).value_or(QString());
    if (!handlePath.isEmpty() && LocalPathRules::staysInsideRoot(m_root.resolved(), handlePath))
        return handlePath;
    const QString versionPath =
        m_db.first(QStringLiteral("SELECT path FROM local_versions WHERE id = ?"), {id}, firstText).value_or(QString());
    if (!versionPath.isEmpty())
        return versionPath;
    return m_catalogue.getCurrentVersion(id).value_or(LocalVersion()).path;
}

QJsonObject DocumentImport::hashFile(const QString &id)
{
    // Hashes the file on every call; an id that resolves to nothing throws FILE_HANDLE_NOT_FOUND.
    const QString path = resolveIdToPath(id);
    if (path.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_FILE_HANDLE_NOT_FOUND");
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("sha256"), hashFileAt(path)}};
}

QJsonObject DocumentImport::describeFile(const QString &id)
{
    // Like hashFile, plus the resolved path and its file name.
    const QString path = resolveIdToPath(id);
    if (path.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_FILE_HANDLE_NOT_FOUND");
    return QJsonObject{
        {QStringLiteral("path"), path},
        {QStringLiteral("name"), QFileInfo(path).fileName()},
        {QStringLiteral("sha256"), hashFileAt(path)},
    };
}
