/*
 * StoreFixture first deletes any catalogue files, makes a root folder inside a QTemporaryDir, then
 * builds an AppState pointed at that root and a LocalStore over that state. Teardown destroys the
 * store before deleting the catalogue files again. Tests reach the same database outside the store
 * through rawSql, which opens a new, uniquely named connection for each call, and use
 * EXPECT_STORE_ERROR to compare the text of a thrown exception.
 */
#pragma once
// A fresh catalogue over a local root inside a temporary folder, plus raw SQL access for
// arranging states the store itself never writes.

#include "state/appstate.h"
#include "store/localstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariant>

#include <memory>
#include <stdexcept>

// Removes local.db together with its -wal and -shm side files, so no journal from an earlier test
// is left beside a new database.
inline void removeCatalogueFiles()
{
    const QString base = QDir(AppState::appStateDirectory()).filePath(QStringLiteral("local.db"));
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(base + QLatin1String(suffix));
}

// Runs one statement on a private connection; returns the first column of the first row.
inline QVariant rawSql(const QString &sql, const QVariantList &values = {})
{
    // A UUID connection name keeps calls from different threads, or calls made while other
    // connections are open, from colliding in QSqlDatabase's registry.
    const QString name = QUuid::createUuid().toString();
    QVariant result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        const QString path = QDir(AppState::appStateDirectory()).filePath(QStringLiteral("local.db"));
        QDir().mkpath(QFileInfo(path).absolutePath());
        db.setDatabaseName(path);
        // Waits up to 5000 ms for a lock held by the store instead of failing at once with a busy
        // error.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        QSqlQuery query(db);
        if (!query.prepare(sql))
            throw std::runtime_error(query.lastError().text().toStdString());
        for (const QVariant &value : values)
            query.addBindValue(value);
        if (!query.exec())
            throw std::runtime_error(query.lastError().text().toStdString());
        // A statement that returns no row leaves the result as a null QVariant.
        if (query.next())
            result = query.value(0);
        query.finish();
        // The query and the database object are closed and leave the inner scope before
        // removeDatabase, which requires that no QSqlDatabase still uses the connection.
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

struct StoreFixture
{
    QTemporaryDir temp;
    QString root;
    std::unique_ptr<AppState> state;
    std::unique_ptr<LocalStore> store;

    StoreFixture()
    {
        removeCatalogueFiles();
        root = temp.filePath(QStringLiteral("root"));
        QDir().mkpath(root);
        state = std::make_unique<AppState>();
        state->setLocalRoot(root);
        // An empty QJsonObject gives each fixture the same delete settings.
        state->setLocalDeleteSettings(QJsonObject());
        store = std::make_unique<LocalStore>(state.get());
    }

    ~StoreFixture()
    {
        // The store, and with it its connection, goes first so the files are no longer in use when
        // they are deleted.
        store.reset();
        removeCatalogueFiles();
    }

    QString pathIn(const QString &relative) const { return QDir(root).filePath(relative); }

    // Writes `content` (or `size` filler bytes) at `path`, creating its folders.
    static QString writeFile(const QString &path, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw std::runtime_error("cannot write test file");
        file.write(content);
        return QFileInfo(path).absoluteFilePath();
    }

    QString writeInRoot(const QString &relative, const QByteArray &content) { return writeFile(pathIn(relative), content); }

    // includeHidden makes missing and purged documents count as well.
    int documentCount() const { return int(store->listDocuments({{QStringLiteral("includeHidden"), true}}).size()); }
};

// Expects `work` to throw a runtime error with exactly `message`.
#define EXPECT_STORE_ERROR(work, message)                                                          \
    do {                                                                                           \
        QString caught;                                                                            \
        try {                                                                                      \
            work;                                                                                  \
        } catch (const std::exception &error) {                                                    \
            caught = QString::fromUtf8(error.what());                                              \
        }                                                                                          \
        QCOMPARE(caught, QString(message));                                                        \
    } while (false)
