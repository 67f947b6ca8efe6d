// LocalStore: connection, migration ladder, statement helpers and row conversion.
#include "store/localstore.h"
#include "store/localpathrules.h"

#include "state/appstate.h"

#include <QDir>
#include <QMutex>
#include <QElapsedTimer>
#include <QThread>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

#include <atomic>
#include <stdexcept>

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kSchemaVersion = 5;
constexpr qint64 kMmapBytes = 256ll * 1024 * 1024;
constexpr int kBatchFiles = 256;
constexpr qint64 kBatchMs = 200;

std::atomic<LocalStore::Clock> g_clock{nullptr};
std::atomic<LocalStore::Synchronous> g_synchronous{LocalStore::Synchronous::Default};

const char kScript1[] =
    "CREATE TABLE IF NOT EXISTS local_documents ("
    " id TEXT PRIMARY KEY,"
    " title TEXT NOT NULL,"
    " original_name TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " source TEXT NOT NULL,"
    " local_state TEXT NOT NULL,"
    " current_version_id TEXT NOT NULL,"
    " server_document_id TEXT,"
    " active_flow_id TEXT,"
    " last_error TEXT NOT NULL DEFAULT '',"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS local_versions ("
    " id TEXT PRIMARY KEY,"
    " document_id TEXT NOT NULL REFERENCES local_documents(id) ON DELETE CASCADE,"
    " kind TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " relative_path TEXT NOT NULL,"
    " sha256 TEXT NOT NULL,"
    " size_bytes INTEGER NOT NULL,"
    " mime_type TEXT NOT NULL,"
    " server_version_id TEXT,"
    " created_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS local_jobs ("
    " id TEXT PRIMARY KEY,"
    " document_id TEXT NOT NULL REFERENCES local_documents(id) ON DELETE CASCADE,"
    " type TEXT NOT NULL,"
    " method TEXT NOT NULL DEFAULT '',"
    " status TEXT NOT NULL,"
    " server_job_id TEXT,"
    " server_document_id TEXT,"
    " result_version_id TEXT,"
    " error TEXT NOT NULL DEFAULT '',"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_local_documents_updated ON local_documents(updated_at DESC);"
    "CREATE INDEX IF NOT EXISTS idx_local_documents_status ON local_documents(status);"
    "CREATE INDEX IF NOT EXISTS idx_local_versions_document ON local_versions(document_id);"
    "CREATE INDEX IF NOT EXISTS idx_local_jobs_document ON local_jobs(document_id, updated_at DESC);"
    "PRAGMA user_version = 1;";

const char kScript2[] =
    "CREATE TABLE IF NOT EXISTS mirror_queue ("
    " id TEXT PRIMARY KEY,"
    " artifact_id TEXT NOT NULL UNIQUE,"
    " local_document_id TEXT NOT NULL REFERENCES local_documents(id) ON DELETE CASCADE,"
    " server_document_id TEXT NOT NULL,"
    " server_version_id TEXT NOT NULL,"
    " download_url TEXT NOT NULL,"
    " expected_sha256 TEXT NOT NULL,"
    " relative_path TEXT NOT NULL,"
    " output_kind TEXT NOT NULL,"
    " document_status TEXT NOT NULL,"
    " mime_type TEXT NOT NULL,"
    " local_version_id TEXT,"
    " local_path TEXT,"
    " mirrored_sha256 TEXT,"
    " status TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT NOT NULL DEFAULT '',"
    " server_job_id TEXT,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_mirror_queue_status ON mirror_queue(status, created_at);"
    "CREATE INDEX IF NOT EXISTS idx_mirror_queue_document ON mirror_queue(local_document_id, updated_at DESC);"
    "PRAGMA user_version = 2;";

const char *const kVersion4Columns[] = {
    "missing_since TEXT NOT NULL DEFAULT ''",
    "hidden_at TEXT NOT NULL DEFAULT ''",
    "purge_after TEXT NOT NULL DEFAULT ''",
    "purged_at TEXT NOT NULL DEFAULT ''",
    "cloud_state TEXT NOT NULL DEFAULT 'LOCAL'",
};

const char kScript4[] =
    "CREATE INDEX IF NOT EXISTS idx_local_documents_missing_purge ON local_documents(status, purge_after);"
    "PRAGMA user_version = 4;";

const char kScript5[] =
    "CREATE TABLE IF NOT EXISTS local_artifacts ("
    " artifact_id TEXT PRIMARY KEY,"
    " path TEXT NOT NULL,"
    " relative_path TEXT NOT NULL,"
    " sha256 TEXT,"
    " kind TEXT NOT NULL,"
    " document_id TEXT,"
    " updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS local_file_hash_cache ("
    " path_key TEXT PRIMARY KEY,"
    " path TEXT NOT NULL,"
    " size_bytes INTEGER NOT NULL,"
    " last_modified_ms INTEGER NOT NULL,"
    " sha256 TEXT NOT NULL,"
    " updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS local_file_handles ("
    " id TEXT PRIMARY KEY,"
    " path TEXT NOT NULL,"
    " created_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_local_artifacts_document ON local_artifacts(document_id);"
    "CREATE INDEX IF NOT EXISTS idx_local_file_hash_cache_updated ON local_file_hash_cache(updated_at);"
    "CREATE INDEX IF NOT EXISTS idx_local_file_handles_created ON local_file_handles(created_at);"
    "PRAGMA user_version = 5;";

[[noreturn]] void throwSqlError(const QSqlError &error)
{
    throw orvane::Failure::fromText(error.text().toStdString());
}

bool isIntegerType(int typeId)
{
    return typeId == QMetaType::Int || typeId == QMetaType::LongLong || typeId == QMetaType::UInt
        || typeId == QMetaType::ULongLong;
}

QJsonValue jsonValueOf(const QSqlQuery &query, int column)
{
    if (query.isNull(column))
        return QJsonValue(QJsonValue::Null);
    const QVariant value = query.value(column);
    if (isIntegerType(value.typeId()))
        return QJsonValue(value.toLongLong());
    return QJsonValue(value.toString());
}

bool isEmptyOrNull(const QJsonValue &value)
{
    return value.isNull() || value.isUndefined() || (value.isString() && value.toString().isEmpty());
}

void removeEmptyKeys(QJsonObject &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QString name = QString::fromLatin1(key);
        if (object.contains(name) && isEmptyOrNull(object.value(name)))
            object.remove(name);
    }
}

}  // namespace

LocalStore::LocalStore(AppState *appState, QObject *parent)
    : QObject(parent)
    , m_appState(appState)
    , m_connectionName(QStringLiteral("orvane-sign-app-local-store-%1")
                           .arg(QUuid::createUuid().toString(QUuid::WithoutBraces)))
{
}

LocalStore::~LocalStore()
{
    m_statements.clear();
    if (m_db.isValid())
        m_db.close();
    m_db = QSqlDatabase();
    if (QSqlDatabase::contains(m_connectionName))
        QSqlDatabase::removeDatabase(m_connectionName);
}

void LocalStore::setClock(Clock clock) { g_clock.store(clock); }

QDateTime LocalStore::currentTime()
{
    const Clock clock = g_clock.load();
    return clock ? clock() : QDateTime::currentDateTimeUtc();
}

void LocalStore::setSynchronous(Synchronous mode) { g_synchronous.store(mode); }

QString LocalStore::nowText() { return currentTime().toUTC().toString(Qt::ISODateWithMs); }

QString LocalStore::newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QString LocalStore::databasePath() const
{
    return QDir(AppState::appStateDirectory()).filePath(QStringLiteral("local.db"));
}

QString LocalStore::configuredRoot() const { return m_appState ? m_appState->localRoot() : QString(); }

QString LocalStore::localRoot() const
{
    // Paths are judged after resolution: a root reached through a link is its target, so a
    // file dropped by its real path and the same file scanned through the link are one.
    const QString configured = configuredRoot();
    if (configured.trimmed().isEmpty())
        return configured;
    const QString canonical = QFileInfo(configured).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(configured).absoluteFilePath()) : canonical;
}

QRecursiveMutex &LocalStore::catalogueWriters() const
{
    static QMutex registryLock;
    // One per database file the process opens, kept for the process's life: the table is never
    // destroyed (a call left running at exit may still hold one of its mutexes), and stays
    // reachable, so a leak check at exit does not count them.
    static auto &mutexes = *new QHash<QString, QRecursiveMutex *>;
    const QMutexLocker lock(&registryLock);
    QRecursiveMutex *&mutex = mutexes[databasePath()];
    if (!mutex)
        mutex = new QRecursiveMutex;
    return *mutex;
}

void LocalStore::ensureFolderInsideRoot(const QString &root, const QString &folder, const char *notMadeCode)
{
    // A linked "Originalai" or "Istrinta" leading out is an escape; a plain file in its place or
    // a read-only root is the operation's own failure, not an escape.
    switch (LocalPathRules::makeFolderInside(root, folder)) {
    case LocalPathRules::FolderOutcome::Made:
        return;
    case LocalPathRules::FolderOutcome::OutsideRoot:
        throw orvane::Failure("ORVANE_SIGN_PATH_OUTSIDE_ROOT");
    case LocalPathRules::FolderOutcome::NotMade:
        throw orvane::Failure(notMadeCode);
    }
}

QString LocalStore::deletedFolderName() const
{
    const QString name = m_appState ? m_appState->localDeleteSettings().value(QLatin1String("deletedFolderName")).toString()
                                    : QString();
    return name.trimmed().isEmpty() ? QStringLiteral("Istrinta") : name;
}

QString LocalStore::mimeTypeOf(const QString &path) const { return m_mimeDatabase.mimeTypeForFile(path).name(); }

QSqlDatabase &LocalStore::ensureOpen()
{
    // A Qt SQL connection belongs to the thread that opened it: other threads build their own store.
    Q_ASSERT_X(thread() == QThread::currentThread(), "LocalStore", "used from a thread other than its own");
    if (!m_db.isValid() || !m_db.isOpen()) {
        m_statements.clear();
        m_db = QSqlDatabase();
        if (QSqlDatabase::contains(m_connectionName))
            QSqlDatabase::removeDatabase(m_connectionName);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        const QString path = databasePath();
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (!db.open()) {
            const QSqlError error = db.lastError();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connectionName);   // the next operation tries again
            throwSqlError(error);
        }
        QSqlQuery pragma(db);
        if (!pragma.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(kBusyTimeoutMs)))
            throwSqlError(pragma.lastError());
        if (g_synchronous.load() == Synchronous::Normal) {
            if (!pragma.exec(QStringLiteral("PRAGMA synchronous = NORMAL")))
                throwSqlError(pragma.lastError());
            ++m_statementCount;
        }
        // Every worker pass opens a fresh connection with a cold page cache; reading the file
        // through a mapping instead of one pread per page makes a rescan's two row lists
        // about a sixth cheaper (bench_reconcile). Address space only, not memory.
        if (!pragma.exec(QStringLiteral("PRAGMA mmap_size = %1").arg(kMmapBytes)))
            throwSqlError(pragma.lastError());
        m_statementCount += 2;
        pragma.finish();
        m_db = db;
    }
    if (!m_migrated) {
        runMigrations(m_db);
        m_migrated = true;
    }
    return m_db;
}

void LocalStore::runMigrations(QSqlDatabase &db)
{
    QSqlQuery query(db);
    auto exec = [&](const QString &sql) {
        ++m_statementCount;
        if (!query.exec(sql))
            throwSqlError(query.lastError());
    };
    auto readVersion = [&] {
        exec(QStringLiteral("PRAGMA user_version"));
        const int version = query.next() ? query.value(0).toInt() : 0;
        query.finish();
        return version;
    };
    // SQLite answers a journal-mode switch that meets another connection with "database is
    // locked" at once, without its busy handler; retry within the same busy timeout.
    ++m_statementCount;
    QElapsedTimer waited;
    waited.start();
    while (!query.exec(QStringLiteral("PRAGMA journal_mode = WAL"))) {
        const QSqlError error = query.lastError();
        if ((error.nativeErrorCode().toInt() & 0xff) != 5 || waited.elapsed() >= kBusyTimeoutMs)   // SQLITE_BUSY
            throwSqlError(error);
        QThread::msleep(5);
    }
    query.finish();
    exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    if (readVersion() >= kSchemaVersion)
        return;

    // Two connections may find the same old file at once (two threads, two instances):
    // the ladder runs under the write lock, and the version is read again inside it, so
    // the second connection waits and then finds nothing left to do. A failure leaves
    // the file as it was.
    exec(QStringLiteral("BEGIN IMMEDIATE"));
    try {
        const int version = readVersion();
        if (version <= 0)
            runScript(db, QString::fromLatin1(kScript1));
        if (version < 2)
            runScript(db, QString::fromLatin1(kScript2));
        if (version < 4) {
            exec(QStringLiteral("PRAGMA table_info(local_documents)"));
            QSet<QString> existing;
            const int nameColumn = query.record().indexOf(QStringLiteral("name"));
            while (query.next())
                existing.insert(query.value(nameColumn).toString());
            query.finish();
            for (const char *definition : kVersion4Columns) {
                const QString text = QString::fromLatin1(definition);
                if (!existing.contains(text.section(QLatin1Char(' '), 0, 0)))
                    exec(QStringLiteral("ALTER TABLE local_documents ADD COLUMN %1").arg(text));
            }
            runScript(db, QString::fromLatin1(kScript4));
        }
        if (version < 5)
            runScript(db, QString::fromLatin1(kScript5));
        exec(QStringLiteral("COMMIT"));
    } catch (...) {
        QSqlQuery rollback(db);
        rollback.exec(QStringLiteral("ROLLBACK"));
        throw;
    }
}

void LocalStore::runScript(QSqlDatabase &db, const QString &script)
{
    QSqlQuery query(db);
    const QStringList parts = script.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QString statement = part.trimmed();
        if (statement.isEmpty())
            continue;
        ++m_statementCount;
        if (!query.exec(statement))
            throwSqlError(query.lastError());
    }
}

std::shared_ptr<QSqlQuery> LocalStore::prepare(const QString &sql)
{
    QSqlDatabase &db = ensureOpen();
    const auto cached = m_statements.constFind(sql);
    if (cached != m_statements.constEnd()) {
        cached.value()->finish();
        return cached.value();
    }
    auto query = std::make_shared<QSqlQuery>(db);
    query->setForwardOnly(true);
    if (!query->prepare(sql))
        throwSqlError(query->lastError());
    m_statements.insert(sql, query);
    return query;
}

void LocalStore::execute(QSqlQuery &query)
{
    ++m_statementCount;
    if (!query.exec())
        throwSqlError(query.lastError());
}

std::shared_ptr<QSqlQuery> LocalStore::run(const QString &sql, const QVariantList &values)
{
    std::shared_ptr<QSqlQuery> query = prepare(sql);
    for (const QVariant &value : values)
        query->addBindValue(value);
    execute(*query);
    if (!query->isSelect()) {
        m_lastRowsAffected = query->numRowsAffected();
        query->finish();
    }
    return query;
}

QJsonArray LocalStore::rowList(const QString &sql, const QVariantList &values)
{
    const std::shared_ptr<QSqlQuery> query = run(sql, values);
    const QSqlRecord record = query->record();
    QStringList names;
    names.reserve(record.count());
    for (int i = 0; i < record.count(); ++i)
        names.append(record.fieldName(i));
    QJsonArray rows;
    while (query->next()) {
        QJsonObject row;
        for (int i = 0; i < names.size(); ++i)
            row.insert(names.at(i), jsonValueOf(*query, i));
        rows.append(row);
    }
    query->finish();   // a kept SELECT left unfinished would pin an old WAL snapshot
    return rows;
}

QJsonObject LocalStore::firstRow(const QString &sql, const QVariantList &values)
{
    const std::shared_ptr<QSqlQuery> query = run(sql, values);
    const QJsonObject row = query->next() ? rowToJson(*query) : QJsonObject();
    query->finish();
    return row;
}

QJsonObject LocalStore::rowToJson(const QSqlQuery &query)
{
    const QSqlRecord record = query.record();
    QJsonObject row;
    for (int i = 0; i < record.count(); ++i)
        row.insert(record.fieldName(i), jsonValueOf(query, i));
    return row;
}

void LocalStore::inTransaction(const std::function<void()> &work)
{
    if (m_batch.active) {
        // The batch owns the transaction: a savepoint keeps this work all-or-nothing
        // within it.
        openBatchTransaction();
        run(QStringLiteral("SAVEPOINT orvane_store_work"));
        try {
            work();
            run(QStringLiteral("RELEASE orvane_store_work"));
        } catch (...) {
            try {
                run(QStringLiteral("ROLLBACK TO orvane_store_work"));
                run(QStringLiteral("RELEASE orvane_store_work"));
            } catch (...) {
                // the original error is the one worth reporting
            }
            throw;
        }
        return;
    }
    // BEGIN and COMMIT go through the statement cache: QSqlDatabase::transaction() would
    // prepare them afresh for every import.
    run(QStringLiteral("BEGIN"));
    try {
        work();
        run(QStringLiteral("COMMIT"));
    } catch (...) {
        try {
            run(QStringLiteral("ROLLBACK"));
        } catch (...) {
            // the original error is the one worth reporting
        }
        throw;
    }
}

void LocalStore::beginWriteBatch()
{
    m_batch = WriteBatch();
    m_batch.active = true;
}

void LocalStore::openBatchTransaction()
{
    if (!m_batch.active || m_batch.open)
        return;
    // IMMEDIATE takes the write lock now, waiting through the busy timeout like a single
    // write would; a deferred BEGIN could fail at once when it upgrades a read snapshot
    // that another connection's commit has made stale.
    run(QStringLiteral("BEGIN IMMEDIATE"));
    m_batch.open = true;
    m_batch.files = 0;
    m_batch.opened.start();
}

std::shared_ptr<QSqlQuery> LocalStore::batchedRun(const QString &sql, const QVariantList &values)
{
    openBatchTransaction();
    return run(sql, values);
}

void LocalStore::batchStep()
{
    if (!m_batch.open)
        return;
    ++m_batch.files;
    if (m_batch.files >= kBatchFiles || m_batch.opened.elapsed() >= kBatchMs)
        commitWriteBatch();
}

void LocalStore::commitBatchIfOverdue()
{
    if (m_batch.open && m_batch.opened.elapsed() >= kBatchMs)
        commitWriteBatch();
}

void LocalStore::commitWriteBatch()
{
    if (!m_batch.open)
        return;
    run(QStringLiteral("COMMIT"));
    m_batch.open = false;
}

void LocalStore::endWriteBatch()
{
    commitWriteBatch();
    m_batch = WriteBatch();
}

void LocalStore::abandonWriteBatch() noexcept
{
    // A pass that fails keeps what it did before the failure: commit it. Should SQLite have
    // rolled the transaction back itself (I/O error, disk full), COMMIT fails and the
    // ROLLBACK only makes sure no transaction stays open.
    const bool open = m_batch.open;
    m_batch = WriteBatch();
    if (!open)
        return;
    try {
        run(QStringLiteral("COMMIT"));
    } catch (...) {
        try {
            run(QStringLiteral("ROLLBACK"));
        } catch (...) {
        }
    }
}

QJsonObject LocalStore::trimVersion(QJsonObject version)
{
    removeEmptyKeys(version, {"server_version_id"});
    return version;
}

QJsonObject LocalStore::trimJob(QJsonObject job)
{
    removeEmptyKeys(job, {"server_job_id", "server_document_id", "result_version_id"});
    return job;
}

QJsonObject LocalStore::trimMirrorItem(QJsonObject item)
{
    removeEmptyKeys(item, {"local_version_id", "local_path", "mirrored_sha256", "server_job_id"});
    return item;
}

QJsonObject LocalStore::trimDocument(QJsonObject document, const QJsonArray &versions)
{
    removeEmptyKeys(document, {"server_document_id", "active_flow_id", "missing_since", "hidden_at", "purge_after",
                               "purged_at"});
    if (document.value(QLatin1String("cloud_state")).toString().isEmpty())
        document.insert(QStringLiteral("cloud_state"), QStringLiteral("LOCAL"));
    // Versions arrive oldest first: the last one is the fallback when no id matches.
    const QString currentId = document.value(QLatin1String("current_version_id")).toString();
    QJsonObject current;
    for (const QJsonValue &value : versions) {
        const QJsonObject version = value.toObject();
        if (version.value(QLatin1String("id")).toString() == currentId) {
            current = version;
            break;
        }
    }
    if (current.isEmpty() && !versions.isEmpty())
        current = versions.last().toObject();
    if (!current.isEmpty())
        document.insert(QStringLiteral("current_version"), trimVersion(current));
    return document;
}
