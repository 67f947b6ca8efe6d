#pragma once
// The catalogue's documents, their versions and their jobs: reads and the updates the upload,
// PDF-tool and mirror flows make. Versions are LocalVersion rows; documents and jobs are the
// JSON rows the page is shown (keyed by column, trimmed of unset optional columns), a
// document with its current version.
//
// Used on its store's thread. Failures are thrown as orvane::Failure carrying an
// ORVANE_SIGN_* code or the SQL driver's text.

#include "store/localversion.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

class LocalStoreConnection;

class DocumentCatalogue
{
public:
    explicit DocumentCatalogue(LocalStoreConnection &db) : m_db(db) {}

    QJsonObject getDocument(const QString &documentId);
    QJsonObject getDocumentByServerId(const QString &serverDocumentId);
    std::optional<LocalVersion> getCurrentVersion(const QString &documentId);
    std::optional<LocalVersion> getVersion(const QString &versionId);
    // Oldest first.
    QList<LocalVersion> listVersions(const QString &documentId);
    QJsonArray listDocuments(const QJsonObject &filter);
    QJsonArray listJobs(const QString &documentId);
    QJsonObject createJob(const QJsonObject &job);
    void updateJob(const QString &jobId, const QJsonObject &patch);
    QJsonObject createServerGeneratedDocument(const QString &title, const QString &serverDocumentId);
    // Writes the version and makes it its document's current one; returns the stored row.
    LocalVersion upsertVersion(const VersionRecord &version);
    void markUploaded(const QString &versionId, const QJsonObject &serverDocument);
    void markUploadFailed(const QString &versionId, const QString &error);
    QJsonObject setDocumentStatus(const QString &documentId, const QString &status, const QString &error);

private:
    // `versions` oldest first: the current one, else the last, becomes current_version.
    static QJsonObject trimDocument(QJsonObject document, const QList<LocalVersion> &versions);
    // The document with its current version (by id, else its newest) as current_version.
    static QJsonObject withCurrentVersion(QJsonObject document, const QList<LocalVersion> &versions);
    // A version as a document's current_version shows it: its row keyed by column, without
    // an unset server_version_id.
    static QJsonObject versionRow(const LocalVersion &version);
    static QJsonObject trimJob(QJsonObject job);

    LocalStoreConnection &m_db;
};
