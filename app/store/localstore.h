#pragma once

#include "store/artifactlocation.h"
#include "store/artifactrecord.h"
#include "store/importrecord.h"
#include "store/localversion.h"
#include "store/mirroritem.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class AppState;
class DocumentCatalogue;
class DocumentImport;
class LocalArtifacts;
class LocalFilePlacement;
class LocalRoot;
class LocalStoreConnection;
class MirrorQueue;
class RootReconciler;

// The SQLite catalogue of the documents in the local root: documents, versions, jobs,
// mirror queue, artifacts, file handles and the hash cache, plus the file work that keeps
// it in line with the folder (import, scan and reconcile, delete, ADOC extraction, reveal).
//
// One instance per thread, one connection per instance: the connection is opened lazily
// by the first operation on the thread that created the store and is only used there.
// Every failure is thrown as orvane::Failure carrying an ORVANE_SIGN_* code or the
// SQL driver's text.
//
// This class is the catalogue's one face; the work is done by one class per concern behind
// it: LocalStoreConnection (with LocalStoreSchema's migrations), DocumentCatalogue,
// DocumentImport, RootReconciler, MirrorQueue, LocalArtifacts and LocalFilePlacement, which
// share this instance's connection and LocalRoot.
class LocalStore : public QObject
{
    Q_OBJECT
public:
    explicit LocalStore(AppState *appState, QObject *parent = nullptr);
    ~LocalStore() override;

    // Time source for every timestamp the store writes. Tests move it forward to reach the
    // 30-day purge; nullptr restores the system clock.
    using Clock = QDateTime (*)();
    static void setClock(Clock clock);
    static QDateTime currentTime();

    // SQLite's own default (FULL in WAL mode) is what the catalogue opens with: every commit
    // is synced, so a power loss cannot drop one. NORMAL (no sync per commit) exists only for
    // bench_reconcile, which measures what that durability costs.
    enum class Synchronous { Default, Normal };
    static void setSynchronous(Synchronous mode);
    static Synchronous synchronous();

    QString databasePath() const;
    // Reconcile and import decide from the catalogue which files are new; two of them at once
    // over one database would each insert the same file. They take turns per database file,
    // across every thread of the process (recursive: an import inside a reconcile is fine).
    QRecursiveMutex &catalogueWriters() const;
    // The local root as the settings name it, and resolved (links followed, absolute) as
    // every path check uses it.
    QString configuredRoot() const;
    QString localRoot() const;
    QString connectionName() const;
    // SQL statements this instance has executed (benchmarks count them).
    quint64 statementCount() const;

    // --- import and records -------------------------------------------------------------
    QJsonArray importFiles(const QStringList &paths);
    QJsonObject importFile(const QString &path);
    // The checks, the copy into the root and (withHash) the hash of one file, without
    // touching the catalogue: the import record for insertImportedDocument.
    ImportRecord prepareImport(const QString &path, bool withHash = true);
    QJsonObject insertImportedDocument(const ImportRecord &record);
    void registerFileHandle(const QString &id, const QString &path);
    QString resolveIdToPath(const QString &id);
    QJsonObject hashFile(const QString &id);
    QJsonObject describeFile(const QString &id);
    QJsonObject getDocument(const QString &documentId);
    QJsonObject getDocumentByServerId(const QString &serverDocumentId);
    std::optional<LocalVersion> getCurrentVersion(const QString &documentId);
    std::optional<LocalVersion> getVersion(const QString &versionId);
    QList<LocalVersion> listVersions(const QString &documentId);
    QJsonArray listDocuments(const QJsonObject &filter);
    QJsonArray listJobs(const QString &documentId);
    QJsonObject createJob(const QJsonObject &job);
    void updateJob(const QString &jobId, const QJsonObject &patch);
    QJsonObject createServerGeneratedDocument(const QString &title, const QString &serverDocumentId);
    LocalVersion upsertVersion(const VersionRecord &version);
    void markUploaded(const QString &versionId, const QJsonObject &serverDocument);
    void markUploadFailed(const QString &versionId, const QString &error);
    QJsonObject setDocumentStatus(const QString &documentId, const QString &status, const QString &error);

    // SHA-256 of a file in 1 MiB reads; throws ORVANE_SIGN_LOCAL_FILE_READ_FAILED.
    static QString hashFileAt(const QString &path);

    // --- scan and reconcile -------------------------------------------------------------
    // Stops at the next file once the program quits (ORVANE_SIGN_RECONCILE_CANCELLED); what it
    // wrote until then stays.
    QJsonObject reconcileLocalRoot();
    // Replaces how reconcile hashes the files it has no cached hash for (tests make a file
    // slow); nullptr restores SHA-256 of the file. Runs on pool threads.
    using FileHasher = QString (*)(const QString &path);
    static void setFileHasherForTesting(FileHasher hasher);
    // The background worker's result: ok, root, summary and watchDirectories, or ok false
    // with error. Never throws.
    QJsonObject reconcileForWatcher();
    // The root and every folder the last scan visited.
    QStringList scannedDirectories() const;

    // --- mirror queue and artifacts -----------------------------------------------------
    MirrorItem enqueueMirrorItem(const MirrorItem &record);
    std::optional<MirrorItem> getMirrorItem(const QString &idOrArtifactId);
    MirrorItem updateMirrorItem(const QString &idOrArtifactId, const MirrorItemPatch &patch);
    QList<MirrorItem> listActiveMirrorItems();
    MirrorCounts mirrorCounts();
    void recordArtifact(const ArtifactRecord &record);
    ArtifactLocation artifactStatus(const QString &artifactId, const QString &expectedRelativePath,
                                    const QString &serverDocumentId);
    QJsonObject removeArtifact(const QString &artifactId);
    QJsonObject removeDocumentArtifacts(const QString &documentId, const QString &artifactId);
    QJsonObject openArtifactFolder(const QString &artifactId, const QString &expectedRelativePath,
                                   const QString &serverDocumentId);
    // ok, selected, error, message, nativeError.
    QJsonObject revealFile(const QString &path);

    // --- delete and file placement ------------------------------------------------------
    QJsonObject removeFile(const QString &path);
    QString deletedTargetPath(const QString &absolutePath);
    QJsonObject deleteLocalDocument(const QString &documentId);
    QJsonObject extractAdocFiles(const QJsonObject &request);

signals:
    void localRootReconciled(const QJsonObject &summary);

private:
    // Declared in the order they are built: each uses only those above it. The connection is
    // destroyed last.
    std::unique_ptr<LocalStoreConnection> m_connection;
    std::unique_ptr<LocalRoot> m_root;
    std::unique_ptr<DocumentCatalogue> m_catalogue;
    std::unique_ptr<DocumentImport> m_import;
    std::unique_ptr<RootReconciler> m_reconciler;
    std::unique_ptr<MirrorQueue> m_mirrorQueue;
    std::unique_ptr<LocalFilePlacement> m_placement;
    std::unique_ptr<LocalArtifacts> m_artifacts;
};
