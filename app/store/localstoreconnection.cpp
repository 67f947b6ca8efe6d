// LocalStoreConnection: opening the catalogue, the statement cache, transactions and the
// write batch.
#include "store/localstoreconnection.h"
#include "store/localstore.h"
#include "store/localstore_values.h"
#include "store/localstoreschema.h"

#include "state/appstate.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>
#include <QUuid>

#include <memory>

#include <sqlite3.h>

using localstore::kBusyTimeoutMs;
using localstore::throwSqlError;

namespace {

constexpr int kBatchFiles = 256;
constexpr qint64 kBatchMs = 200;

}  // namespace

LocalStoreConnection::LocalStoreConnection(const QObject *owner)
    : m_owner(owner)
    , m_name(QStringLiteral("orvane-sign-app-local-store-%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces)))
{
}

LocalStoreConnection::~LocalStoreConnection()
{
    m_statements.clear();
    if (m_db.isValid())
        m_db.close();
    m_db = QSqlDatabase();
    if (QSqlDatabase::contains(m_name))
        QSqlDatabase::removeDatabase(m_name);
}

QString LocalStoreConnection::databasePath()
{
    return QDir(AppState::appStateDirectory()).filePath(QStringLiteral("local.db"));
}

QRecursiveMutex &LocalStoreConnection::writers()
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

QSqlDatabase &LocalStoreConnection::ensureOpen()
{
    // A Qt SQL connection belongs to the thread that opened it: other threads build their own store.
    Q_ASSERT_X(m_owner->thread() == QThread::currentThread(), "LocalStore", "used from a thread other than its own");
    if (!m_db.isValid() || !m_db.isOpen()) {
        m_statements.clear();
        m_db = QSqlDatabase();
        if (QSqlDatabase::contains(m_name))
            QSqlDatabase::removeDatabase(m_name);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        const QString path = databasePath();
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (!db.open()) {
            const QSqlError error = db.lastError();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_name);   // the next operation tries again
            throwSqlError(error);
        }
        QSqlQuery pragma(db);
        if (!pragma.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(kBusyTimeoutMs)))
            throwSqlError(pragma.lastError());
        if (LocalStore::synchronous() == LocalStore::Synchronous::Normal) {
            if (!pragma.exec(QStringLiteral("PRAGMA synchronous = NORMAL")))
                throwSqlError(pragma.lastError());
            ++m_statementCount;
        }
        // No memory mapping of the file: its pages would count in the process's resident
        // memory as the catalogue grows, and since the whole-catalogue lists are read straight
        // from SQLite a mapping no longer makes a rescan faster (bench_reconcile).
        ++m_statementCount;
        pragma.finish();
        m_db = db;
    }
    if (!m_migrated) {
        LocalStoreSchema::migrate(m_db, m_statementCount);
        m_migrated = true;
    }
    return m_db;
}

std::shared_ptr<QSqlQuery> LocalStoreConnection::prepare(const QString &sql)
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

void LocalStoreConnection::execute(QSqlQuery &query)
{
    ++m_statementCount;
    if (!query.exec())
        throwSqlError(query.lastError());
}

std::shared_ptr<QSqlQuery> LocalStoreConnection::run(const QString &sql, const QVariantList &values)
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

void LocalStoreConnection::readEachRow(const QString &sql, const QStringList &values,
                                       const std::function<void(const SqliteRow &)> &read)
{
    QSqlDatabase &db = ensureOpen();
    const QVariant handle = db.driver()->handle();
    if (qstrcmp(handle.typeName(), "sqlite3*") != 0)
        throw orvane::Failure("ORVANE_SIGN_LOCAL_STORE_DRIVER_UNEXPECTED");
    sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
    sqlite3_stmt *prepared = nullptr;
    if (sqlite3_prepare_v2(connection, sql.toUtf8().constData(), -1, &prepared, nullptr) != SQLITE_OK)
        throw orvane::Failure::fromText(sqlite3_errmsg(connection));
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> statement(prepared, sqlite3_finalize);
    for (int i = 0; i < values.size(); ++i) {
        const QByteArray value = values.at(i).toUtf8();
        if (sqlite3_bind_text(prepared, i + 1, value.constData(), int(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
            throw orvane::Failure::fromText(sqlite3_errmsg(connection));
    }
    ++m_statementCount;
    const SqliteRow row(prepared);
    for (;;) {
        const int step = sqlite3_step(prepared);
        if (step == SQLITE_DONE)
            return;
        if (step != SQLITE_ROW)
            throw orvane::Failure::fromText(sqlite3_errmsg(connection));
        read(row);
    }
}

void LocalStoreConnection::inTransaction(const std::function<void()> &work)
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

void LocalStoreConnection::beginWriteBatch()
{
    m_batch = WriteBatch();
    m_batch.active = true;
}

void LocalStoreConnection::openBatchTransaction()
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

std::shared_ptr<QSqlQuery> LocalStoreConnection::batchedRun(const QString &sql, const QVariantList &values)
{
    openBatchTransaction();
    return run(sql, values);
}

void LocalStoreConnection::batchStep()
{
    if (!m_batch.open)
        return;
    ++m_batch.files;
    if (m_batch.files >= kBatchFiles || m_batch.opened.elapsed() >= kBatchMs)
        commitWriteBatch();
}

void LocalStoreConnection::commitBatchIfOverdue()
{
    if (m_batch.open && m_batch.opened.elapsed() >= kBatchMs)
        commitWriteBatch();
}

void LocalStoreConnection::commitWriteBatch()
{
    if (!m_batch.open)
        return;
    run(QStringLiteral("COMMIT"));
    m_batch.open = false;
}

void LocalStoreConnection::endWriteBatch()
{
    commitWriteBatch();
    m_batch = WriteBatch();
}

void LocalStoreConnection::abandonWriteBatch() noexcept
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
