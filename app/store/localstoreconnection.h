#pragma once
// The SQLite connection of one LocalStore: opened lazily (pragmas, then the migration ladder
// once), statements prepared once and kept by their SQL text, transactions, the write batch a
// reconcile or an import groups its writes into, and reading rows as JSON or as typed rows.
//
// Used only on the thread of the QObject that owns it (asserted when it opens). Every failure
// is thrown as orvane::Failure carrying the SQL driver's text.

#include "store/sqliterow.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QRecursiveMutex>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

class LocalStoreConnection
{
public:
    explicit LocalStoreConnection(const QObject *owner);
    ~LocalStoreConnection();
    LocalStoreConnection(const LocalStoreConnection &) = delete;
    LocalStoreConnection &operator=(const LocalStoreConnection &) = delete;

    static QString databasePath();
    // One per database file, for the whole process (see LocalStore::catalogueWriters).
    static QRecursiveMutex &writers();
    QString name() const { return m_name; }
    quint64 statementCount() const { return m_statementCount; }
    int lastRowsAffected() const { return m_lastRowsAffected; }   // of the last write run() executed

    QSqlDatabase &ensureOpen();
    // Statements are prepared once per instance and kept; a SELECT's caller reads it before
    // running anything else and finishes it (the helpers below do), so no read snapshot stays
    // open.
    std::shared_ptr<QSqlQuery> run(const QString &sql, const QVariantList &values = QVariantList());
    // Every row of the result read by `read` (a function of the query), in the query's order.
    template <typename Read>
    auto rows(const QString &sql, const QVariantList &values, Read read)
    {
        QList<decltype(read(std::declval<const QSqlQuery &>()))> result;
        const std::shared_ptr<QSqlQuery> query = run(sql, values);
        while (query->next())
            result.append(read(*query));
        query->finish();
        return result;
    }
    // The first row read by `read`, or nothing.
    template <typename Read>
    auto first(const QString &sql, const QVariantList &values, Read read)
    {
        std::optional<decltype(read(std::declval<const QSqlQuery &>()))> result;
        const std::shared_ptr<QSqlQuery> query = run(sql, values);
        if (query->next())
            result = read(*query);
        query->finish();
        return result;
    }
    // Every row of a statement read straight from SQLite (see SqliteRow), with `values` bound
    // as text, in order: for the lists over the whole catalogue, where the driver's QVariant
    // and UTF-16 conversions cost more than the query itself.
    void readEachRow(const QString &sql, const QStringList &values, const std::function<void(const SqliteRow &)> &read);
    void readEachRow(const QString &sql, const std::function<void(const SqliteRow &)> &read)
    {
        readEachRow(sql, QStringList(), read);
    }
    // Inside a write batch the work runs under a SAVEPOINT of the batch's transaction.
    void inTransaction(const std::function<void()> &work);

    // A reconcile pass writes a few rows per file; committing each statement by itself made
    // the commits (WAL frames of every touched page, twice per new file) cost more than
    // hashing the file. A pass groups its writes into transactions of at most 256 files or
    // 200 ms, whichever comes first, so another connection waits at most about one window
    // for the write lock. The transaction starts only at a write; a failing pass commits
    // what it wrote before the failure and rethrows.
    void beginWriteBatch();
    std::shared_ptr<QSqlQuery> batchedRun(const QString &sql, const QVariantList &values = QVariantList());
    void batchStep();
    void commitBatchIfOverdue();
    void commitWriteBatch();
    void endWriteBatch();
    void abandonWriteBatch() noexcept;

private:
    struct WriteBatch
    {
        bool active = false;   // a pass is batching its writes
        bool open = false;     // its transaction has begun
        int files = 0;         // files handled since the transaction began
        QElapsedTimer opened;
    };

    std::shared_ptr<QSqlQuery> prepare(const QString &sql);
    void execute(QSqlQuery &query);
    void openBatchTransaction();

    const QObject *m_owner;
    QString m_name;
    bool m_migrated = false;
    quint64 m_statementCount = 0;
    int m_lastRowsAffected = 0;
    WriteBatch m_batch;
    QSqlDatabase m_db;
    // Prepared statements by SQL text: preparing costs more than running a small insert.
    QHash<QString, std::shared_ptr<QSqlQuery>> m_statements;
};
