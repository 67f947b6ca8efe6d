// LocalStoreSchema: the tables of each schema version and the ladder between them.
#include "store/localstoreschema.h"
#include "store/localstore_values.h"

#include <QElapsedTimer>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QThread>

using localstore::kBusyTimeoutMs;
using localstore::throwSqlError;

namespace {

// The ladder's last step: migrate returns before taking any lock when user_version is already at
// least this. Version 3 has no step of its own, so a file at 3 runs the version-4 step, whose
// column adds skip names already present.
constexpr int kSchemaVersion = 5;

// Each script ends by setting user_version to its own number. runScript splits scripts on ';', so
// no statement text may contain one, not even inside a literal.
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

// artifact_id is UNIQUE, so a second row for the same artifact fails to insert.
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

// SQLite's ADD COLUMN cannot add a NOT NULL column without a non-null default, hence the defaults.
// The first word of each definition is the column name the version-4 step checks for.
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

// Version 5 only adds tables and indexes, and IF NOT EXISTS lets it run on a file that already has
// some of them.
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

}  // namespace

void LocalStoreSchema::migrate(QSqlDatabase &db, quint64 &statements)
{
    QSqlQuery query(db);
    auto exec = [&](const QString &sql) {
        ++statements;
        if (!query.exec(sql))
            throwSqlError(query.lastError());
    };
    auto readVersion = [&] {
        exec(QStringLiteral("PRAGMA user_version"));
        // A missing row reads as 0, a file never migrated.
        const int version = query.next() ? query.value(0).toInt() : 0;
        query.finish();
        return version;
    };
    // SQLite answers a journal-mode switch that meets another connection with "database is
    // locked" at once, without its busy handler; retry within the same busy timeout.
    ++statements;
    QElapsedTimer waited;
    waited.start();
    // Example: while another connection holds the file, each attempt fails with code 5 and sleeps
    // 5 ms. About 1000 attempts fit in the 5000 ms busy timeout before the error is thrown.
    while (!query.exec(QStringLiteral("PRAGMA journal_mode = WAL"))) {
        const QSqlError error = query.lastError();
        // Extended result codes keep the primary code in their low byte, so any SQLITE_BUSY
        // variant, such as 517, masks to 5. Every other error throws on the first try.
        if ((error.nativeErrorCode().toInt() & 0xff) != 5 || waited.elapsed() >= kBusyTimeoutMs)   // SQLITE_BUSY
            throwSqlError(error);
        QThread::msleep(5);
    }
    query.finish();
    // foreign_keys is a per-connection setting that SQLite ignores inside a transaction. It is
    // therefore set on every open, before the early return and before BEGIN; ON DELETE CASCADE
    // depends on it.
    exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    if (readVersion() >= kSchemaVersion)
        return;

    // Two connections may find the same old file at once (two threads, two instances):
    // the ladder runs under the write lock, and the version is read again inside it, so
    // the second connection waits and then finds nothing left to do. A failure leaves
    // the file as it was.
    exec(QStringLiteral("BEGIN IMMEDIATE"));
    try {
        // The version is read again under the write lock. A connection that waited may find the
        // ladder already run, and then only commits.
        const int version = readVersion();
        if (version <= 0)
            runScript(db, QString::fromLatin1(kScript1), statements);
        if (version < 2)
            runScript(db, QString::fromLatin1(kScript2), statements);
        if (version < 4) {
            // table_info returns one row per column, with its name in the "name" field.
            exec(QStringLiteral("PRAGMA table_info(local_documents)"));
            QSet<QString> existing;
            const int nameColumn = query.record().indexOf(QStringLiteral("name"));
            while (query.next())
                existing.insert(query.value(nameColumn).toString());
            query.finish();
            for (const char *definition : kVersion4Columns) {
                const QString text = QString::fromLatin1(definition);
                // section(' ', 0, 0) takes the column name, e.g. "missing_since". Only columns
                // absent from the table are added, so a file that already has some of them takes
                // the step without error.
                if (!existing.contains(text.section(QLatin1Char(' '), 0, 0)))
                    exec(QStringLiteral("ALTER TABLE local_documents ADD COLUMN %1").arg(text));
            }
            runScript(db, QString::fromLatin1(kScript4), statements);
        }
        if (version < 5)
            runScript(db, QString::fromLatin1(kScript5), statements);
        exec(QStringLiteral("COMMIT"));
    } catch (...) {
        // A fresh query runs the rollback with its result ignored, so the error rethrown is the
        // one that stopped the ladder.
        QSqlQuery rollback(db);
        rollback.exec(QStringLiteral("ROLLBACK"));
        throw;
    }
}

void LocalStoreSchema::runScript(QSqlDatabase &db, const QString &script, quint64 &statements)
{
    QSqlQuery query(db);
    // The check for a trimmed-empty part skips whitespace after a final ';', which SkipEmptyParts
    // alone keeps because such a part is not empty outright.
    const QStringList parts = script.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QString statement = part.trimmed();
        if (statement.isEmpty())
            continue;
        ++statements;
        if (!query.exec(statement))
            throwSqlError(query.lastError());
    }
}
