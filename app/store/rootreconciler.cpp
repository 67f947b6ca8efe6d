// RootReconciler: scanning the local root, the hash cache, and reconciling the catalogue with
// what is on disk (new files, renames and moves by hash, restores, missing files, purge).
#include "store/rootreconciler.h"
#include "store/documentimport.h"
#include "store/folderlisting.h"
#include "store/localroot.h"
#include "store/localstore.h"
#include "store/localstore_values.h"
#include "store/localstoreconnection.h"
#include "store/sqliterow.h"

#include "store/hashingpool.h"
#include "store/localpathrules.h"
#include "failure.h"
#include "sha2digest.h"
#include "base/programexit.h"
#include "state/appstate.h"

#include <QFileInfo>
#include <QDeadlineTimer>
#include <QFuture>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QThread>
#include <QUuid>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <optional>
#include <vector>
#include <exception>


namespace {

constexpr int kMaxScanDepth = 64;
constexpr int kRetentionDays = 30;

bool isSkippedSuffix(const QString &lowerSuffix)
{
    return lowerSuffix == QLatin1String("tmp") || lowerSuffix == QLatin1String("temp")
        || lowerSuffix == QLatin1String("partial") || lowerSuffix == QLatin1String("crdownload")
        || lowerSuffix == QLatin1String("download");
}

QJsonObject scanError(const QString &path, const char *message)
{
    return QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("message"), QString::fromLatin1(message)}};
}

// How long a pass waits for a file's hash with its batch open; past it the batch commits.
constexpr int kHashWaitUnderLockMs = 20;

std::atomic<RootReconciler::FileHasher> g_hasherForTesting{nullptr};

// A reconcile of a large folder takes minutes; once the program quits it stops at the next file.
// What it wrote until then stays committed (LocalStoreConnection's write batch), and the next run goes on.
void stopIfQuitting()
{
    if (ProgramExit::isUnderway())
        throw orvane::Failure("ORVANE_SIGN_RECONCILE_CANCELLED", "Orvane Sign is quitting.");
}

// Two parts of a path joined at their exact size.
QString joined(QStringView first, QStringView second)
{
    QString path;
    path.reserve(first.size() + second.size());
    path.append(first).append(second);
    return path;
}

QString nameOf(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

// A SHA-256 as a pass keeps it for many files: its 32 bytes instead of 64 hex digits.
using Sha256Digest = std::array<char, 32>;

QString hexOf(const Sha256Digest &digest)
{
    return QString::fromLatin1(QByteArray::fromRawData(digest.data(), qsizetype(digest.size())).toHex());
}

// False, leaving `digest` as it was, unless `hex` is 64 hex digits.
bool readDigest(const QString &hex, Sha256Digest &digest)
{
    const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
    if (hex.size() != 2 * int(digest.size()) || bytes.size() != qsizetype(digest.size()))
        return false;
    std::copy(bytes.cbegin(), bytes.cend(), digest.begin());
    return true;
}

// Runs on the hashing pool: it reads the file and touches nothing else (no store, database or
// QObject). Empty when the file cannot be read.
QString hexOfFileOrEmpty(const QString &path)
{
    if (const RootReconciler::FileHasher hasher = g_hasherForTesting.load())
        return hasher(path);
    std::string hex;
    if (!orvane::Sha2Digest::hexOfFile(orvane::Sha2Algorithm::Sha256, QFile::encodeName(path).toStdString(), &hex))
        return QString();
    return QString::fromStdString(hex);
}

// The SHA-256 of the files a scan found no valid cache entry for, computed in scan order on
// the hashing pool. Hashing a first scan's files takes about as long as writing their rows and
// summaries; done one after the other on the store's thread the two added up. Here the pool
// hashes later files while the store writes the earlier ones, and the store takes each hash
// when it reaches its file. Each file has a slot made up front that holds where its path lies
// in the scan's path pool, its 32-byte digest and a flag saying when it is written: no string
// or result entry per file, so the memory stays flat as folders grow. Leaving the pass by any
// way cancels what is not started and waits for the rest, so no hashing outlives the reconcile.
class BackgroundHashes
{
public:
    struct File
    {
        qsizetype pathAt = 0;   // in relativePaths
        int pathSize = 0;
    };

    // The pool and the prefix are only read, by every hashing thread, until this is destroyed.
    BackgroundHashes(const QString &rootPrefix, const QString &relativePaths, const std::vector<File> &files)
        : m_rootPrefix(rootPrefix), m_relativePaths(relativePaths), m_slots(files.size())
    {
        for (std::size_t i = 0; i < files.size(); ++i)
            m_slots[i].file = files[i];
        m_future = QtConcurrent::map(catalogueHashingPool(), m_slots, [this](Slot &slot) { hashInto(slot); });
    }
    ~BackgroundHashes()
    {
        m_future.cancel();
        m_future.waitForFinished();
    }
    BackgroundHashes(const BackgroundHashes &) = delete;
    BackgroundHashes &operator=(const BackgroundHashes &) = delete;

    // Whether that file's hash is there within the given time (waiting in short naps).
    bool readyWithin(int index, int ms) const
    {
        const QDeadlineTimer deadline(ms);
        while (m_slots[std::size_t(index)].state.load(std::memory_order_acquire) == Slot::Pending) {
            if (deadline.hasExpired())
                return false;
            QThread::usleep(200);
        }
        return true;
    }

    // Waits for that one file's hash; an unreadable file throws.
    QString take(int index)
    {
        readyWithin(index, -1);
        const Slot &slot = m_slots[std::size_t(index)];
        if (slot.state.load(std::memory_order_acquire) != Slot::Hashed)
            throw orvane::Failure("ORVANE_SIGN_LOCAL_FILE_READ_FAILED");
        return hexOf(slot.digest);
    }

private:
    struct Slot
    {
        enum State { Pending, Hashed, Unreadable };
        File file;
        Sha256Digest digest{};
        std::atomic<int> state{Pending};
    };

    // A hash is 64 hex digits, kept as its 32 bytes; anything else counts as a file that could
    // not be read.
    void hashInto(Slot &slot) const
    {
        const QString hex = hexOfFileOrEmpty(
            joined(m_rootPrefix, QStringView(m_relativePaths).mid(slot.file.pathAt, slot.file.pathSize)));
        const bool hashed = readDigest(hex, slot.digest);
        slot.state.store(hashed ? Slot::Hashed : Slot::Unreadable, std::memory_order_release);
    }

    const QString &m_rootPrefix;
    const QString &m_relativePaths;
    std::vector<Slot> m_slots;
    QFuture<void> m_future;
};

// A hash as the scan keeps it: 64 lower-case hex digits. A cached value of any other form is
// not trusted (the file is hashed again).
bool isSha256Hex(const QString &text)
{
    return text.size() == 64 && std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

// A file the pass imported, kept for its entry in the summary's `imported` list. That entry
// is a JSON object of eight fields, several times the size of what it holds; the pass keeps
// this instead and makes the objects at its end, once the scan's per-file state is freed, so
// that a first scan of a large folder does not hold both at once.
struct ImportedFile
{
    QUuid versionId;
    QUuid documentId;
    qint64 size = 0;
    Sha256Digest sha256{};
    QByteArray relativePath;   // UTF-8; the name is its last part
    QString mimeType;

    // The record's ids come from localstore::newId() and its hash from the scan, so both
    // read back as the same text.
    static ImportedFile of(const ImportRecord &record)
    {
        ImportedFile file{QUuid::fromString(record.versionId), QUuid::fromString(record.documentId), record.size,
                          {}, record.relativePath.toUtf8(), record.mimeType};
        readDigest(record.sha256, file.sha256);
        return file;
    }

    ImportRecord record() const
    {
        ImportRecord record;
        record.versionId = versionId.toString(QUuid::WithoutBraces);
        record.documentId = documentId.toString(QUuid::WithoutBraces);
        record.relativePath = QString::fromUtf8(relativePath);
        record.name = nameOf(record.relativePath);
        record.size = size;
        record.sha256 = hexOf(sha256);
        record.mimeType = mimeType;
        return record;
    }
};

// The summary's `imported` list, made one object at a time while the kept files are let go.
QJsonArray importedSummaries(std::deque<ImportedFile> &files)
{
    QJsonArray summaries;
    while (!files.empty()) {
        summaries.append(DocumentImport::insertSummary(files.front().record()));
        files.pop_front();
    }
    return summaries;
}

}  // namespace

// One file the scan listed. A first scan holds one per file of the root until the pass ends,
// so it holds no path of its own: its path relative to the root lies in the scan's path pool
// (ScanResult::relativePaths), and the strings a step needs are made from there.
struct RootReconciler::ScannedFile
{
    qsizetype pathAt = 0;   // where its relative path starts in the pool
    int pathSize = 0;
    int pendingHash = -1;   // index among the background hashes while sha256 is not known yet
    qint64 size = 0;
    qint64 modifiedMs = 0;
    QString sha256;         // from the hash cache, or once hashed; given back after its step
};

struct RootReconciler::CatalogueRow
{
    QString id;
    QString versionId;
    QString currentVersionId;
    QString status;
    QString serverDocumentId;
    QString title;
    QString path;
    QString relativePath;
    QString sha256;
    QString pathKey;
    bool excluded = false;
};

struct RootReconciler::ScanResult
{
    QString rootPrefix;      // the root's absolute path and a "/"
    QString relativePaths;   // the pool: every listed file's path relative to the root, end to end
    QList<ScannedFile> files;
    int skipped = 0;
    QJsonArray errors;
    QStringList scannedDirectories;
    std::exception_ptr failure;   // the scan stopped (the program quits)

    QStringView relativePathOf(const ScannedFile &file) const
    {
        return QStringView(relativePaths).mid(file.pathAt, file.pathSize);
    }
    QString pathOf(const ScannedFile &file) const { return joined(rootPrefix, relativePathOf(file)); }

    ImportRecord importRecord(const ScannedFile &file, const QString &path, const QString &mimeType) const
    {
        ImportRecord record;
        record.path = path;
        record.relativePath = relativePathOf(file).toString();
        record.name = nameOf(path);
        record.title = LocalPathRules::titleFor(record.name);
        record.size = file.size;
        record.sha256 = file.sha256;
        record.mimeType = mimeType;
        return record;
    }
};

RootReconciler::ScanResult RootReconciler::scanRoot(const QString &resolvedRoot, const QString &deletedFolder)
{
    ScanResult result;
    const QString root = QFileInfo(resolvedRoot).absoluteFilePath();
    if (!QFileInfo(root).isDir()) {
        result.errors.append(scanError(root, "Local root does not exist"));
        return result;
    }
    result.rootPrefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    try {
        QSet<QString> visited;
        visitFolder(root, 0, deletedFolder, visited, result);
        // The pass holds both until its end.
        result.relativePaths.squeeze();
        result.files.squeeze();
    } catch (...) {
        result.failure = std::current_exception();
    }
    return result;
}

void RootReconciler::visitFolder(const QString &folder, int depth, const QString &deletedFolder, QSet<QString> &visited,
                                 ScanResult &result)
{
    if (depth > kMaxScanDepth) {
        result.errors.append(scanError(folder, "Maximum scan depth exceeded"));
        return;
    }
    const QFileInfo folderInfo(folder);
    QString key = folderInfo.canonicalFilePath();
    if (key.isEmpty())
        key = folderInfo.absoluteFilePath();
    key = LocalPathRules::pathKey(key);
    if (visited.contains(key))
        return;
    visited.insert(key);
    result.scannedDirectories.append(folder);

    // Every entry lies below the root's absolute path: its relative path is the rest of it,
    // which saves the general rule's path cleaning on each of thousands of files.
    const QString &rootPrefix = result.rootPrefix;
    const QString folderPrefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    FolderListing::list(folder, [&](const FolderEntry &entry) {
        stopIfQuitting();
        // Every folder the scan visits was reached from the root by appending names. Built at
        // its exact size: a first scan keeps one per file.
        QString absolute;
        absolute.reserve(folderPrefix.size() + entry.name.size());
        absolute.append(folderPrefix).append(entry.name);
        const QString relative = absolute.mid(rootPrefix.size());
        if (relative.isEmpty() || LocalPathRules::isExcluded(relative, entry.isFolder, deletedFolder)) {
            ++result.skipped;
            return;
        }
        if (entry.isFolder) {
            visitFolder(absolute, depth + 1, deletedFolder, visited, result);
            return;
        }
        const qsizetype dot = entry.name.lastIndexOf(QLatin1Char('.'));
        const QString suffix = dot < 0 ? QString() : entry.name.mid(dot + 1).toLower();
        if (!LocalPathRules::isAcceptedSuffix(suffix) || isSkippedSuffix(suffix)
            || entry.name.startsWith(QLatin1String("~$")) || entry.size < 1
            || entry.size > LocalPathRules::kMaxFileBytes) {
            ++result.skipped;
            return;
        }
        ScannedFile file;
        file.pathAt = result.relativePaths.size();
        file.pathSize = int(relative.size());
        file.size = entry.size;
        file.modifiedMs = entry.modifiedMs;
        result.relativePaths.append(relative);
        result.files.append(file);
    });
}

QString RootReconciler::cachedHash(const QString &path, const ScannedFile &file)
{
    const auto cached = m_hashCache.find(LocalPathRules::pathKey(path));
    if (cached == m_hashCache.end())
        return QString();
    // The prune keeps an entry the scan listed; a stale one is overwritten once its file is
    // hashed.
    cached->scannedPath = path;
    if (cached->size == file.size && cached->modifiedMs == file.modifiedMs && isSha256Hex(cached->sha256))
        return cached->sha256;
    cached->path = path;
    return QString();
}

void RootReconciler::storeInHashCache(const QString &key, const QString &path, const ScannedFile &file)
{
    m_db.batchedRun(QStringLiteral("INSERT INTO local_file_hash_cache (path_key, path, size_bytes, last_modified_ms, sha256, updated_at) "
                       "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(path_key) DO UPDATE SET path = excluded.path, "
                       "size_bytes = excluded.size_bytes, last_modified_ms = excluded.last_modified_ms, "
                       "sha256 = excluded.sha256, updated_at = excluded.updated_at"),
        {key, path, file.size, file.modifiedMs, file.sha256, localstore::nowText()});
}

void RootReconciler::loadHashCache()
{
    m_hashCache.clear();
    m_db.readEachRow(QStringLiteral("SELECT path_key, path, size_bytes, last_modified_ms, sha256 FROM local_file_hash_cache"),
                     [this](const SqliteRow &row) {
                         m_hashCache.insert(row.text(0), HashCacheEntry{row.text(1), row.integer(2), row.integer(3),
                                                                        row.text(4)});
                     });
}

void RootReconciler::pruneHashCache()
{
    // The scan left on each entry the path it listed under that key (the last one when two
    // names differ only in case), so no second set of the scanned files is needed.
    QStringList stale;
    for (auto entry = m_hashCache.constBegin(); entry != m_hashCache.constEnd(); ++entry) {
        // A path the scan has just seen exists; only other paths need a look at the disk.
        if (entry->scannedPath.isEmpty()
            || (entry->scannedPath != entry->path && !QFileInfo::exists(entry->path)))
            stale.append(entry.key());
    }
    for (const QString &key : stale) {
        m_db.batchedRun(QStringLiteral("DELETE FROM local_file_hash_cache WHERE path_key = ?"), {key});
        m_hashCache.remove(key);
        m_db.batchStep();
    }
}

QList<RootReconciler::CatalogueRow> RootReconciler::catalogueRows(const QString &sql, bool withIndexKeys)
{
    const QString deletedFolder = m_root.deletedFolderName();
    QList<CatalogueRow> rows;
    // Columns a query does not select read as empty; found by name at the first row.
    int id = -1, versionId = -1, currentVersionId = -1, status = -1, serverDocumentId = -1, title = -1, path = -1,
        relativePath = -1, sha256 = -1;
    bool columnsKnown = false;
    m_db.readEachRow(sql, [&](const SqliteRow &row) {
        if (!columnsKnown) {
            const std::pair<const char *, int *> columns[] = {
                {"id", &id}, {"version_id", &versionId}, {"current_version_id", &currentVersionId},
                {"status", &status}, {"server_document_id", &serverDocumentId}, {"title", &title},
                {"path", &path}, {"relative_path", &relativePath}, {"sha256", &sha256}};
            for (int column = 0; column < row.columnCount(); ++column) {
                for (const auto &[name, index] : columns) {
                    if (row.columnName(column) == QLatin1String(name))
                        *index = column;
                }
            }
            columnsKnown = true;
        }
        auto text = [&](int column) { return column >= 0 ? row.text(column) : QString(); };
        CatalogueRow entry;
        entry.id = text(id);
        entry.currentVersionId = text(currentVersionId);
        entry.versionId = versionId >= 0 ? row.text(versionId) : entry.currentVersionId;
        entry.status = text(status);
        entry.serverDocumentId = text(serverDocumentId);
        entry.title = text(title);
        entry.path = text(path);
        entry.relativePath = text(relativePath);
        entry.sha256 = text(sha256);
        if (withIndexKeys) {
            entry.pathKey = LocalPathRules::pathKey(entry.path);
            entry.excluded = LocalPathRules::isExcluded(entry.relativePath, false, deletedFolder);
        }
        rows.append(std::move(entry));
    });
    return rows;
}

qsizetype RootReconciler::documentCount()
{
    qsizetype count = 0;
    m_db.readEachRow(QStringLiteral("SELECT COUNT(*) FROM local_documents"),
                     [&count](const SqliteRow &row) { count = row.integer(0); });
    return count;
}

void RootReconciler::setFileHasherForTesting(FileHasher hasher)
{
    g_hasherForTesting.store(hasher);
}

QJsonObject RootReconciler::reconcileLocalRoot()
{
    m_db.ensureOpen();
    QJsonObject summary;
    {
        // A second pass waits for the first: both would find the same new files.
        const QMutexLocker writers(&LocalStoreConnection::writers());
        // The pass's writes are grouped into short transactions (LocalStoreConnection's write batch); on
        // any failure what was written before it is committed and the error goes on.
        m_db.beginWriteBatch();
        try {
            summary = reconcilePass();
            m_db.endWriteBatch();
        } catch (...) {
            m_hashCache.clear();
            m_db.abandonWriteBatch();
            throw;
        }
    }
    if (m_reconciled)
        m_reconciled(summary);
    return summary;
}

QJsonObject RootReconciler::reconcilePass()
{
    // The folder is listed on the hashing pool (it touches no database) while this thread reads
    // the hash cache, purges and reads the catalogue: on two cores a rescan then takes about as
    // long as the longer of the two. Leaving the pass by any way waits for the listing.
    QFuture<ScanResult> scanning =
        QtConcurrent::run(catalogueHashingPool(), &RootReconciler::scanRoot, m_root.resolved(), m_root.deletedFolderName());
    const auto waitForScan = qScopeGuard([&scanning] {
        if (scanning.isValid())   // not once its result was taken (a taken future never finishes)
            scanning.waitForFinished();
    });
    const int placeholders = 0;   // no rule recognises placeholder files; the count stays as given
    loadHashCache();

    // The purge commits by itself, and the row lists, which can take a while on a large
    // catalogue, are not read under the write lock.
    m_db.commitWriteBatch();
    m_db.run(QStringLiteral("DELETE FROM local_documents WHERE status = 'MISSING' AND "
                       "COALESCE(purge_after, '') <> '' AND purge_after <= ?"),
        {localstore::nowText()});
    const int purged = m_db.lastRowsAffected();

    // The two row lists, with only the columns reconcile reads (d.* would convert every
    // column of every row for nothing).
    const QList<CatalogueRow> all = catalogueRows(
        QStringLiteral("SELECT d.id, d.current_version_id, d.status, d.server_document_id, d.title, v.id AS version_id, "
                       "v.path, v.relative_path, v.sha256 FROM local_documents d "
                       "JOIN local_versions v ON v.document_id = d.id"),
        true);
    QList<const CatalogueRow *> current;
    current.reserve(all.size());
    for (const CatalogueRow &row : all) {
        if (row.versionId == row.currentVersionId)
            current.append(&row);
    }
    // Every document's current row is normally among the rows of `all`. Only a document
    // whose current version is filed under another document (which the store never makes) or
    // that has no version of its own needs the join below; when each document already has
    // its current row, that join would find nothing, and it costs a look-up per document.
    QList<CatalogueRow> currentElsewhere;
    if (documentCount() != current.size()) {
        currentElsewhere = catalogueRows(
            QStringLiteral("SELECT d.id, d.current_version_id, d.server_document_id, d.title, v.path, v.relative_path "
                           "FROM local_documents d JOIN local_versions v ON v.id = d.current_version_id "
                           "WHERE v.document_id <> d.id"),
            false);
    }
    for (const CatalogueRow &row : currentElsewhere)
        current.append(&row);

    // Taken, not copied: a copy would share the list with the future, and the pass's first
    // write to it would duplicate the whole list.
    ScanResult scan = scanning.takeResult();
    if (scan.failure)
        std::rethrow_exception(scan.failure);
    m_scannedDirectories = scan.scannedDirectories;
    QList<ScannedFile> &files = scan.files;
    std::optional<BackgroundHashes> hashes;
    {
        std::vector<BackgroundHashes::File> unhashed;
        for (ScannedFile &file : files) {
            file.sha256 = cachedHash(scan.pathOf(file), file);
            if (file.sha256.isEmpty()) {
                file.pendingHash = int(unhashed.size());
                unhashed.push_back({file.pathAt, file.pathSize});
            }
        }
        if (!unhashed.empty())
            hashes.emplace(scan.rootPrefix, scan.relativePaths, unhashed);
        pruneHashCache();
        m_hashCache.clear();
    }

    QJsonObject summary{
        {QStringLiteral("root"), m_root.configured()},
        {QStringLiteral("purged"), purged},
        {QStringLiteral("skippedTemp"), scan.skipped},
        {QStringLiteral("skippedPlaceholders"), placeholders},
        {QStringLiteral("errors"), scan.errors},
    };

    const QString deletedFolder = m_root.deletedFolderName();
    QHash<QString, const CatalogueRow *> byPath;
    byPath.reserve(all.size());
    for (const CatalogueRow &row : all) {
        if (!row.excluded)
            byPath.insert(row.pathKey, &row);
    }
    // The hash index serves only files at unknown paths, which a rescan of an unchanged
    // folder has none of: built at the first one.
    QHash<QString, QList<const CatalogueRow *>> byHash;
    bool byHashBuilt = false;
    auto rowsWithHash = [&](const QString &sha256) {
        if (!byHashBuilt) {
            byHash.reserve(all.size());
            for (const CatalogueRow &row : all) {
                if (!row.excluded)
                    byHash[row.sha256].append(&row);
            }
            byHashBuilt = true;
        }
        return byHash.value(sha256);
    };

    QSet<QString> claimedVersions;
    QSet<QString> handledDocuments;
    QSet<QString> seenPaths;
    claimedVersions.reserve(all.size());
    handledDocuments.reserve(current.size());
    seenPaths.reserve(all.size());   // files at known paths and moved files
    std::deque<ImportedFile> imported;
    QJsonArray renamed;
    QJsonArray restored;
    QJsonArray missing;
    // A path this scan listed exists without another stat(). Exact paths only: the keys are
    // lower-cased, and on Linux two names differing in case are two files. Built at the
    // first moved-file lookup, which a rescan of an unchanged folder never makes.
    QSet<QString> scannedPaths;
    auto stillExists = [&](const QString &path) {
        if (scannedPaths.isEmpty()) {
            scannedPaths.reserve(files.size());
            for (const ScannedFile &scanned : files)
                scannedPaths.insert(scan.pathOf(scanned));
        }
        return scannedPaths.contains(path) || QFileInfo::exists(path);
    };

    for (ScannedFile &file : files) {
        // The hash is written where it belongs during this step; keeping it for every file
        // until the pass ends would grow the pass's memory with the folder.
        const auto releaseHash = qScopeGuard([&file] { file.sha256 = QString(); });
        stopIfQuitting();
        m_db.batchStep();
        const QString path = scan.pathOf(file);
        const QString key = LocalPathRules::pathKey(path);
        if (file.pendingHash >= 0) {
            // The write lock is never held while waiting for a slow file (a USB stick, a network
            // folder): other writers of the catalogue would wait as long, and give up after the
            // busy timeout. A hash that comes within a few milliseconds keeps the batch open.
            if (!hashes->readyWithin(file.pendingHash, kHashWaitUnderLockMs))
                m_db.commitWriteBatch();
            else
                m_db.commitBatchIfOverdue();
            file.sha256 = hashes->take(file.pendingHash);
            storeInHashCache(key, path, file);
        }
        const auto known = byPath.constFind(key);
        if (known != byPath.constEnd()) {
            const CatalogueRow &row = *known.value();
            const bool isCurrent = row.currentVersionId == row.versionId;
            const bool wasHandled = handledDocuments.contains(row.id);
            claimedVersions.insert(row.versionId);
            if (isCurrent)
                handledDocuments.insert(row.id);
            seenPaths.insert(key);
            if (isCurrent && !wasHandled && row.status == QLatin1String("MISSING")) {
                m_db.batchedRun(QStringLiteral("UPDATE local_documents SET "
                                   "status = CASE WHEN server_document_id IS NULL THEN 'LOCAL' ELSE 'UPLOADED' END, "
                                   "local_state = CASE WHEN server_document_id IS NULL THEN 'LOCAL_ONLY' "
                                   "ELSE 'SERVER_TRANSIENT' END, missing_since = '', hidden_at = '', purge_after = '', "
                                   "purged_at = '', cloud_state = 'LOCAL', last_error = '', updated_at = ? WHERE id = ?"),
                    {localstore::nowText(), row.id});
                restored.append(QJsonObject{
                    {QStringLiteral("documentId"), row.id},
                    {QStringLiteral("serverDocumentId"), row.serverDocumentId},
                    {QStringLiteral("title"), row.title},
                    {QStringLiteral("relativePath"), scan.relativePathOf(file).toString()},
                    {QStringLiteral("cloudState"), QStringLiteral("LOCAL")},
                });
            }
            continue;
        }

        const CatalogueRow *match = nullptr;
        for (const CatalogueRow *candidate : rowsWithHash(file.sha256)) {
            if (claimedVersions.contains(candidate->versionId) || stillExists(candidate->path))
                continue;
            match = candidate;
            break;
        }
        if (!match) {
            // Not marked as seen: no catalogue row outside the excluded folders has its path
            // (it would have been found above), and the missing check skips excluded rows.
            ImportRecord record = scan.importRecord(file, path, m_root.mimeTypeOf(path));
            record.versionId = localstore::newId();
            record.documentId = localstore::newId();
            m_import.insertImportedRows(record);
            imported.push_back(ImportedFile::of(record));
            continue;
        }

        m_db.batchedRun(QStringLiteral("UPDATE local_versions SET path = ?, relative_path = ?, sha256 = ?, size_bytes = ?, "
                           "mime_type = ? WHERE id = ?"),
            {path, scan.relativePathOf(file).toString(), file.sha256, file.size, m_root.mimeTypeOf(path), match->versionId});
        claimedVersions.insert(match->versionId);
        seenPaths.insert(key);
        if (match->versionId != match->currentVersionId)
            continue;   // a moved older version only follows its file
        const QString name = nameOf(path);
        const QString title = LocalPathRules::titleFor(name);
        m_db.batchedRun(QStringLiteral("UPDATE local_documents SET title = ?, original_name = ?, status = CASE "
                           "WHEN status = 'MISSING' AND server_document_id IS NOT NULL THEN 'UPLOADED' "
                           "WHEN status = 'MISSING' THEN 'LOCAL' ELSE status END, "
                           "local_state = CASE WHEN server_document_id IS NULL THEN 'LOCAL_ONLY' "
                           "ELSE 'SERVER_TRANSIENT' END, missing_since = '', hidden_at = '', purge_after = '', "
                           "purged_at = '', cloud_state = 'LOCAL', last_error = '', updated_at = ? WHERE id = ?"),
            {title, name, localstore::nowText(), match->id});
        handledDocuments.insert(match->id);
        renamed.append(QJsonObject{
            {QStringLiteral("documentId"), match->id},
            {QStringLiteral("serverDocumentId"), match->serverDocumentId},
            {QStringLiteral("title"), title},
            {QStringLiteral("previousRelativePath"), match->relativePath},
            {QStringLiteral("relativePath"), scan.relativePathOf(file).toString()},
            {QStringLiteral("cloudState"), QStringLiteral("LOCAL")},
        });
    }

    // The scan's per-file state is done with, and freed before the summary's objects are made:
    // the pass then peaks at the summary, not at the summary and the scan together. It lies in
    // a few large blocks (the path pool, the file list, the hash slots), which the system takes
    // back at once; one string per file, made on the hashing pool's thread, would stay with
    // that thread's heap, where no allocation of this thread reuses it.
    hashes.reset();
    files = QList<ScannedFile>();
    scan.relativePaths = QString();
    scannedPaths = QSet<QString>();

    for (const CatalogueRow *currentRow : current) {
        const CatalogueRow &row = *currentRow;
        stopIfQuitting();
        m_db.commitBatchIfOverdue();
        if (handledDocuments.contains(row.id) || seenPaths.contains(LocalPathRules::pathKey(row.path))
            || LocalPathRules::isExcluded(row.relativePath, false, deletedFolder) || QFileInfo::exists(row.path))
            continue;
        m_db.batchStep();
        const QDateTime now = LocalStore::currentTime().toUTC();
        const QString nowIso = now.toString(Qt::ISODateWithMs);
        const QString purgeAfter = now.addDays(kRetentionDays).toString(Qt::ISODateWithMs);
        const QString cloudState = row.serverDocumentId.isEmpty() ? QStringLiteral("LOCAL_MISSING")
                                                                  : QStringLiteral("CLOUD_ONLY");
        m_db.batchedRun(QStringLiteral("UPDATE local_documents SET status = 'MISSING', local_state = 'MISSING', missing_since = ?, "
                           "hidden_at = ?, purge_after = ?, cloud_state = ?, last_error = '', updated_at = ? WHERE id = ?"),
            {nowIso, nowIso, purgeAfter, cloudState, nowIso, row.id});
        missing.append(QJsonObject{
            {QStringLiteral("documentId"), row.id},
            {QStringLiteral("serverDocumentId"), row.serverDocumentId},
            {QStringLiteral("title"), row.title},
            {QStringLiteral("previousRelativePath"), row.relativePath},
            {QStringLiteral("relativePath"), row.relativePath},
            {QStringLiteral("missingSince"), nowIso},
            {QStringLiteral("purgeAfter"), purgeAfter},
            {QStringLiteral("cloudState"), cloudState},
        });
    }

    summary.insert(QStringLiteral("imported"), importedSummaries(imported));
    summary.insert(QStringLiteral("renamed"), renamed);
    summary.insert(QStringLiteral("restored"), restored);
    summary.insert(QStringLiteral("missing"), missing);
    return summary;
}

QJsonObject RootReconciler::reconcileForWatcher()
{
    // The caller compares this with the root it has configured now.
    const QString root = m_root.configured();
    try {
        const QJsonObject summary = reconcileLocalRoot();
        QStringList folders = m_scannedDirectories;
        const QString absoluteRoot = m_root.resolved();
        if (!folders.contains(absoluteRoot) && QFileInfo(absoluteRoot).isDir())
            folders.prepend(absoluteRoot);
        return QJsonObject{
            {QStringLiteral("ok"), true},
            {QStringLiteral("root"), root},
            {QStringLiteral("summary"), summary},
            {QStringLiteral("watchDirectories"), QJsonArray::fromStringList(folders)},
        };
    } catch (const std::exception &error) {
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QString::fromUtf8(error.what())}};
    }
}
