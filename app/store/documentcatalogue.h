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
#include <QStringList>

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
    // The page's objects of the documents the clauses (after the catalogue's join of each
    // document with its current version) find, with `values` bound, in their order.
    QJsonArray readDocuments(const QString &clauses, const QStringList &values);
    // A document's newest version as its current_version shows it; empty when it has none.
    QJsonObject newestVersion(const QString &documentId);
    // The versions the statement (with one value bound) finds, in its order; the first of them.
    QList<LocalVersion> readVersions(const QString &sql, const QString &value);
    std::optional<LocalVersion> firstVersion(const QString &sql, const QString &value);

    LocalStoreConnection &m_db;
};
