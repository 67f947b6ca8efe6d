#pragma once
// What deleting a document or an artifact does to its files (keep them, delete them, or move
// them into the deleted folder, by the user's delete settings), and writing the files of an
// ADOC/ASiC-E container into the local root.
//
// Used on its store's thread. Failures are thrown as orvane::Failure carrying an
// ORVANE_SIGN_* code or the SQL driver's text.

#include <QJsonObject>
#include <QString>

class DocumentCatalogue;
class DocumentImport;
class LocalRoot;
class LocalStoreConnection;

class LocalFilePlacement
{
public:
    LocalFilePlacement(LocalStoreConnection &db, const LocalRoot &root, DocumentCatalogue &catalogue,
                       DocumentImport &import)
        : m_db(db), m_root(root), m_catalogue(catalogue), m_import(import)
    {
    }

    QJsonObject removeFile(const QString &path);
    QString deletedTargetPath(const QString &absolutePath);
    QJsonObject deleteLocalDocument(const QString &documentId);
    QJsonObject extractAdocFiles(const QJsonObject &request);

private:
    LocalStoreConnection &m_db;
    const LocalRoot &m_root;
    DocumentCatalogue &m_catalogue;
    DocumentImport &m_import;
};
