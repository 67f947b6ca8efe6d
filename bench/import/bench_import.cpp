// bench_import [files]: imports `files` (default 1000) files of 10 to 200 KiB that already
// lie in the local root, against `openssl dgst -sha256` over the same files; then lists
// 10,000 documents with their versions and counts the SQL statements the listing needs,
// against a plain read of the same two tables. Times are the best of three runs.
#include "benchsupport.h"
#include "../catalogue.h"

#include "state/appstate.h"
#include "store/localstore.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

namespace {

double importSeconds(LocalStore &store, const QStringList &files)
{
    QElapsedTimer timer;
    timer.start();
    for (int start = 0; start < files.size(); start += 100) {
        const QJsonArray results = store.importFiles(files.mid(start, 100));
        for (const QJsonValue &result : results) {
            if (!result.toObject().value(QLatin1String("ok")).toBool()) {
                std::fprintf(stderr, "import failed: %s\n",
                             qPrintable(result.toObject().value(QLatin1String("error")).toString()));
                std::exit(1);
            }
        }
    }
    return timer.nsecsElapsed() / 1e9;
}

// Reading both tables row by row without building any objects: the floor for the listing.
double rawReadSeconds(const QString &databasePath)
{
    QElapsedTimer timer;
    timer.start();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        db.setDatabaseName(databasePath);
        db.open();
        for (const char *sql : {"SELECT * FROM local_documents ORDER BY updated_at DESC, created_at DESC",
                                "SELECT * FROM local_versions ORDER BY document_id ASC, created_at ASC"}) {
            QSqlQuery query(db);
            query.setForwardOnly(true);
            query.exec(QString::fromLatin1(sql));
            const int columns = query.record().count();
            qint64 sink = 0;
            while (query.next()) {
                for (int c = 0; c < columns; ++c)
                    sink += query.value(c).toString().size();
            }
            if (sink < 0)
                std::printf("impossible\n");
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    return timer.nsecsElapsed() / 1e9;
}

void removeCatalogue()
{
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(QDir(AppState::appStateDirectory()).filePath(QStringLiteral("local.db")) + QLatin1String(suffix));
}

}  // namespace

int main(int argc, char **argv)
{
    const int fileCount = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int listedDocuments = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
    QTemporaryDir temp;
    bench::isolateHome(QFile::encodeName(temp.path()));
    QCoreApplication app(argc, argv);

    AppState state;
    const QString root = temp.filePath(QStringLiteral("root"));
    QDir().mkpath(root);
    state.setLocalRoot(root);

    QRandomGenerator random(20250301);
    qint64 bytes = 0;
    const QStringList files = bench::writeRandomTree(
        root, fileCount, [](int i) { return QStringLiteral("d%1/f%2.pdf").arg(i / 100).arg(i); }, 10 * 1024,
        190 * 1024, random, bytes);
    bench::figure("files", static_cast<long long>(fileCount));
    bench::figure("total_mib", bytes / 1048576.0, 1);

    // The machine is shared: each side runs three times and its best run counts.
    double openssl = 1e9;
    double imported = 1e9;
    for (int round = 0; round < 3; ++round) {
        openssl = std::min(openssl, bench::opensslSeconds(files));
        removeCatalogue();
        LocalStore store(&state);
        imported = std::min(imported, importSeconds(store, files));
    }
    bench::figure("openssl_seconds", openssl);
    bench::figure("import_seconds", imported);
    bench::figure("import_vs_openssl_ratio", imported / openssl, 2);

    // Listing: a fresh catalogue of documents, each with one version.
    removeCatalogue();
    {
        LocalStore store(&state);
        bench::fillCatalogue(store, listedDocuments);
        ::sync();   // the catalogue on disk before the reads are timed
        double raw = 1e9;
        for (int round = 0; round < 3; ++round)
            raw = std::min(raw, rawReadSeconds(store.databasePath()));
        const quint64 before = store.statementCount();
        QElapsedTimer timer;
        timer.start();
        const QJsonArray documents = store.listDocuments(QJsonObject());
        const quint64 statements = store.statementCount() - before;
        double listing = timer.nsecsElapsed() / 1e9;
        for (int round = 0; round < 2; ++round) {
            timer.restart();
            store.listDocuments(QJsonObject());
            listing = std::min(listing, timer.nsecsElapsed() / 1e9);
        }
        if (documents.size() != listedDocuments) {
            std::fprintf(stderr, "listed %lld documents\n", static_cast<long long>(documents.size()));
            return 1;
        }
        bench::figure("list_documents", static_cast<long long>(documents.size()));
        bench::figure("list_seconds", listing);
        bench::figure("list_sql_statements", static_cast<long long>(statements));
        bench::figure("list_raw_read_seconds", raw);
        bench::figure("list_vs_raw_read_ratio", listing / raw, 2);
    }
    return 0;
}
