#pragma once

#include "failure.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QObject>
#include <QRecursiveMutex>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>

class AppState;

// The SQLite catalogue of the documents in the local root: documents, versions, jobs,
// mirror queue, artifacts, file handles and the hash cache, plus the file work that keeps
// it in line with the folder (import, scan and reconcile, delete, ADOC extraction, reveal).
//
// One instance per thread, one connection per instance: the connection is opened lazily
// by the first operation on the thread that created the store and is only used there.
// Every failure is thrown as orvane::Failure with an ORVANE_SIGN_* code, or the SQL driver's
// text read as "CODE: message".
//
// The implementation spans one file per concern: localstore.cpp (connection, migrations,
// rows), localstore_records.cpp, localstore_import.cpp, localstore_reconcile.cpp,
// localstore_delete.cpp and localstore_mirror.cpp.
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

    QString databasePath() const;
    // Reconcile and import decide from the catalogue which files are new; two of them at once
    // over one database would each insert the same file. They take turns per database file,
    // across every thread of the process (recursive: an import inside a reconcile is fine).
    QRecursiveMutex &catalogueWriters() const;
    // The local root as the settings name it, and resolved (links followed, absolute) as
    // every path check uses it.
    QString configuredRoot() const;
    QString localRoot() const;
    QString connectionName() const { return m_connectionName; }
    // SQL statements this instance has executed (benchmarks count them).
    quint64 statementCount() const { return m_statementCount; }

    // --- import and records -------------------------------------------------------------
    QJsonArray importFiles(const QStringList &paths);
    QJsonObject importFile(const QString &path);
    // The checks, the copy into the root and (withHash) the hash of one file, without
    // touching the catalogue: the import record for insertImportedDocument.
    QJsonObject prepareImport(const QString &path, bool withHash = true);
    QJsonObject insertImportedDocument(const QJsonObject &record);
    void registerFileHandle(const QString &id, const QString &path);
    QString resolveIdToPath(const QString &id);
    QJsonObject hashFile(const QString &id);
    QJsonObject describeFile(const QString &id);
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
    QStringList scannedDirectories() const { return m_scannedDirectories; }

    // --- mirror queue and artifacts -----------------------------------------------------
    QJsonObject enqueueMirrorItem(const QJsonObject &record);
    QJsonObject getMirrorItem(const QString &idOrArtifactId);
    QJsonObject updateMirrorItem(const QString &idOrArtifactId, const QJsonObject &patch);
    QJsonArray listActiveMirrorItems();
    QJsonObject mirrorCounts();
    void recordArtifact(const QJsonObject &record);
    QJsonObject artifactStatus(const QString &artifactId, const QString &expectedRelativePath,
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
    struct ScannedFile;
    struct CatalogueRow;
    struct HashCacheEntry
    {
        QString path;
        qint64 size = 0;
        qint64 modifiedMs = 0;
        QString sha256;
        QString scannedPath;   // set by this reconcile's scan when it lists a file with this key
    };

    // connection and statements (localstore.cpp)
    QSqlDatabase &ensureOpen();
    void runMigrations(QSqlDatabase &db);
    void runScript(QSqlDatabase &db, const QString &script);
    // Statements are prepared once per instance and kept; a SELECT's caller reads it before
    // running anything else and the helpers finish it, so no read snapshot stays open.
    std::shared_ptr<QSqlQuery> prepare(const QString &sql);
    void execute(QSqlQuery &query);
    std::shared_ptr<QSqlQuery> run(const QString &sql, const QVariantList &values = QVariantList());
    QJsonArray rowList(const QString &sql, const QVariantList &values = QVariantList());
    QJsonObject firstRow(const QString &sql, const QVariantList &values = QVariantList());
    // Inside a write batch the work runs under a SAVEPOINT of the batch's transaction.
    void inTransaction(const std::function<void()> &work);

    // Write batch of one reconcile pass (see WriteBatch).
    void beginWriteBatch();
    void openBatchTransaction();
    std::shared_ptr<QSqlQuery> batchedRun(const QString &sql, const QVariantList &values = QVariantList());
    void batchStep();
    void commitBatchIfOverdue();
    void commitWriteBatch();
    void endWriteBatch();
    void abandonWriteBatch() noexcept;
    static QJsonObject rowToJson(const QSqlQuery &query);

    // row trimming
    static QJsonObject trimDocument(QJsonObject document, const QJsonArray &versions);
    static QJsonObject trimVersion(QJsonObject version);
    static QJsonObject trimJob(QJsonObject job);
    static QJsonObject trimMirrorItem(QJsonObject item);

    static QString nowText();
    static QString newId();


    QString deletedFolderName() const;
    // Creates a folder for a file the store writes, refusing one that leads out of the root
    // through a link (ORVANE_SIGN_PATH_OUTSIDE_ROOT); a folder the file system will not make
    // throws `notMadeCode`, the calling operation's own failure.
    static void ensureFolderInsideRoot(const QString &root, const QString &folder, const char *notMadeCode);
    QString mimeTypeOf(const QString &path) const;

    // scan (localstore_reconcile.cpp)
    QList<ScannedFile> scanRootFiles(int &skipped, int &placeholders, QJsonArray &errors);
    void visitFolder(const QString &root, const QString &folder, int depth, QSet<QString> &visited,
                     QList<ScannedFile> &files, int &skipped, QJsonArray &errors);
    void loadHashCache();
    // The file's hash when the cache holds a valid one, else empty (the file is hashed later,
    // off this thread).
    QString cachedHash(const ScannedFile &file);
    void storeInHashCache(const ScannedFile &file);
    // Drops the entries the last scan did not list under their key, or whose stored path is
    // gone.
    void pruneHashCache();
    QJsonObject reconcilePass();
    QList<CatalogueRow> catalogueRows(const QString &sql, bool withIndexKeys);

    // mirror (localstore_mirror.cpp)
    QJsonObject checkArtifactCandidate(const QString &artifactId, const QString &path, const QString &relativePath,
                                       const QString &kind, const QString &source, const QString &failingStatus,
                                       bool *found);

    AppState *m_appState;
    QString m_connectionName;
    bool m_migrated = false;
    quint64 m_statementCount = 0;
    int m_lastRowsAffected = 0;   // of the last write run() executed
    QHash<QString, QString> m_versionPaths;   // version or handle id -> absolute path
    QStringList m_scannedDirectories;
    // The hash cache as one reconcile read it (one statement instead of one per file), for
    // its scan and prune; empty outside them.
    QHash<QString, HashCacheEntry> m_hashCache;
    QMimeDatabase m_mimeDatabase;
    // A reconcile pass writes a few rows per file; committing each statement by itself made
    // the commits (WAL frames of every touched page, twice per new file) cost more than
    // hashing the file. A pass groups its writes into transactions of at most 256 files or
    // 200 ms, whichever comes first, so another connection waits at most about one window
    // for the write lock. The transaction starts only at a write; a failing pass commits
    // what it wrote before the failure and rethrows.
    struct WriteBatch
    {
        bool active = false;   // a pass is batching its writes
        bool open = false;     // its transaction has begun
        int files = 0;         // files handled since the transaction began
        QElapsedTimer opened;
    };
    WriteBatch m_batch;
    // Statements reused across the thousands of files of one scan.
    QSqlDatabase m_db;
    // Prepared statements by SQL text: preparing costs more than running a small insert.
    QHash<QString, std::shared_ptr<QSqlQuery>> m_statements;
};
