#pragma once
// Keeps the catalogue in line with the local root: scans the folder (with the hash cache that
// spares a rescan from reading unchanged files), imports new files, follows renamed and moved
// files by hash, restores documents whose file came back, marks missing ones and purges those
// missing for 30 days.
//
// Used on its store's thread; the folder is listed on the hashing pool while the pass reads the
// catalogue, and files without a cached hash are hashed there while the pass writes. Failures
// are thrown as orvane::Failure carrying an ORVANE_SIGN_* code or the SQL driver's text
// (reconcileForWatcher reports them instead).

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class DocumentImport;
class LocalRoot;
class LocalStoreConnection;

class RootReconciler
{
public:
    using FileHasher = QString (*)(const QString &path);
    // Called with the summary of every pass that ends.
    using Reconciled = std::function<void(const QJsonObject &summary)>;

    RootReconciler(LocalStoreConnection &db, const LocalRoot &root, DocumentImport &import, Reconciled reconciled)
        : m_db(db), m_root(root), m_import(import), m_reconciled(std::move(reconciled))
    {
    }

    // Stops at the next file once the program quits (ORVANE_SIGN_RECONCILE_CANCELLED); what it
    // wrote until then stays.
    QJsonObject reconcileLocalRoot();
    // ok, root, summary and watchDirectories, or ok false with error. Never throws.
    QJsonObject reconcileForWatcher();
    // The root and every folder the last scan visited.
    QStringList scannedDirectories() const { return m_scannedDirectories; }

    static void setFileHasherForTesting(FileHasher hasher);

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

    struct ScanResult;
    // Lists the root's files with their size and time (no hashes, no database): runs on the
    // hashing pool while the pass reads the catalogue.
    static ScanResult scanRoot(const QString &resolvedRoot, const QString &deletedFolder);
    static void visitFolder(const QString &folder, int depth, const QString &deletedFolder, QSet<QString> &visited,
                            ScanResult &result);
    void loadHashCache();
    // The file's hash when the cache holds a valid one, else empty (the file is then hashed
    // on the hashing pool).
    QString cachedHash(const QString &path, const ScannedFile &file);
    void storeInHashCache(const QString &key, const QString &path, const ScannedFile &file);
    // Drops the entries the last scan did not list under their key, or whose stored path is
    // gone.
    void pruneHashCache();
    QJsonObject reconcilePass();
    QList<CatalogueRow> catalogueRows(const QString &sql, bool withIndexKeys);
    qsizetype documentCount();

    LocalStoreConnection &m_db;
    const LocalRoot &m_root;
    DocumentImport &m_import;
    Reconciled m_reconciled;
    QStringList m_scannedDirectories;
    // The hash cache as one reconcile read it (one statement instead of one per file), for
    // the look-ups of the listed files and the prune; empty outside them.
    QHash<QString, HashCacheEntry> m_hashCache;
};
