#pragma once
// Files entering the catalogue: the checks and the copy into the local root, the insert of a
// document with its ORIGINAL version, and identifying a local file by an opaque id (file
// handle, version id or document id), which this instance remembers for what it imported.
//
// Used on its store's thread; only the hashing of an import batch runs on the hashing pool.
// Failures are thrown as orvane::Failure carrying an ORVANE_SIGN_* code or the SQL
// driver's text.

#include "store/importrecord.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class DocumentCatalogue;
class LocalRoot;
class LocalStoreConnection;

class DocumentImport
{
public:
    DocumentImport(LocalStoreConnection &db, const LocalRoot &root, DocumentCatalogue &catalogue)
        : m_db(db), m_root(root), m_catalogue(catalogue)
    {
    }

    QJsonArray importFiles(const QStringList &paths);
    QJsonObject importFile(const QString &path);
    // The checks, the copy into the root and (withHash) the hash of one file, without
    // touching the catalogue.
    ImportRecord prepareImport(const QString &path, bool withHash = true);
    // Inserts the document and its ORIGINAL version, and gives their summary.
    QJsonObject insertImportedDocument(const ImportRecord &record);
    // The same in two steps, for a caller that keeps many summaries (a first scan): the insert
    // fills in the record's empty ids, name and title; the summary of the filled-in record is
    // id (the version's), documentId, versionId, name, size, sha256, relativePath, mimeType.
    void insertImportedRows(ImportRecord &record);
    static QJsonObject insertSummary(const ImportRecord &record);
    void registerFileHandle(const QString &id, const QString &path);
    // Answers `id` with `path` in this instance before any lookup in the catalogue.
    void rememberPath(const QString &id, const QString &path) { m_versionPaths.insert(id, path); }
    QString resolveIdToPath(const QString &id);
    QJsonObject hashFile(const QString &id);
    QJsonObject describeFile(const QString &id);

    static QString hashFileAt(const QString &path);

private:
    LocalStoreConnection &m_db;
    const LocalRoot &m_root;
    DocumentCatalogue &m_catalogue;
    QHash<QString, QString> m_versionPaths;   // handle id of a file this store wrote -> absolute path
};
