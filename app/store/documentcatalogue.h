#pragma once
// The catalogue's documents, their versions and their jobs: reads (as the rows the page is
// shown, trimmed of unset optional columns) and the updates the upload, PDF-tool and mirror
// flows make.
//
// Used on its store's thread. Failures are thrown as std::runtime_error carrying an
// ORVANE_SIGN_* code or the SQL driver's text.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

class LocalStoreConnection;

class DocumentCatalogue
{
public:
    explicit DocumentCatalogue(LocalStoreConnection &db) : m_db(db) {}

    QJsonObject getDocument(const QString &documentId);
    QJsonObject getDocumentByServerId(const QString &serverDocumentId);
    QJsonObject getCurrentVersion(const QString &documentId);
    QJsonObject getVersion(const QString &versionId);
    QJsonArray listVersions(const QString &documentId);
    QJsonArray listDocuments(const QJsonObject &filter);
    QJsonArray listJobs(const QString &documentId);
    QJsonObject createJob(const QJsonObject &job);
    void updateJob(const QString &jobId, const QJsonObject &patch);
    QJsonObject createServerGeneratedDocument(const QString &title, const QString &serverDocumentId);
    QJsonObject upsertVersion(const QJsonObject &version);
    void markUploaded(const QString &versionId, const QJsonObject &serverDocument);
    void markUploadFailed(const QString &versionId, const QString &error);
    QJsonObject setDocumentStatus(const QString &documentId, const QString &status, const QString &error);

private:
    static QJsonObject trimDocument(QJsonObject document, const QJsonArray &versions);
    static QJsonObject trimVersion(QJsonObject version);
    static QJsonObject trimJob(QJsonObject job);

    LocalStoreConnection &m_db;
};
