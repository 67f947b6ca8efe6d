// Schema, migrations, row trimming, import and the record operations of LocalStore.
#include "storefixture.h"

#include "store/localpathrules.h"

#include <QtTest>

#include <QJsonDocument>
#include <QRecursiveMutex>
#include <QScopeGuard>
#include <QThread>
#include <QThreadPool>
#include <QUuid>
#include <QtConcurrent>

namespace {

// A version-2 catalogue script. %1 inserts extra local_documents column definitions and %2 the
// matching values for the one seeded row 'old', so one text builds a file with or without some of
// the later columns. user_version 2 makes the store migrate it when it opens the file.
const char kVersion2Schema[] =
    "CREATE TABLE local_documents (id TEXT PRIMARY KEY, title TEXT NOT NULL, original_name TEXT NOT NULL,"
    " status TEXT NOT NULL, source TEXT NOT NULL, local_state TEXT NOT NULL, current_version_id TEXT NOT NULL,"
    " server_document_id TEXT, active_flow_id TEXT, last_error TEXT NOT NULL DEFAULT '',"
    " created_at TEXT NOT NULL, updated_at TEXT NOT NULL %1);"
    "CREATE TABLE local_versions (id TEXT PRIMARY KEY, document_id TEXT NOT NULL REFERENCES local_documents(id)"
    " ON DELETE CASCADE, kind TEXT NOT NULL, path TEXT NOT NULL, relative_path TEXT NOT NULL, sha256 TEXT NOT NULL,"
    " size_bytes INTEGER NOT NULL, mime_type TEXT NOT NULL, server_version_id TEXT, created_at TEXT NOT NULL);"
    "CREATE TABLE local_jobs (id TEXT PRIMARY KEY, document_id TEXT NOT NULL, type TEXT NOT NULL,"
    " method TEXT NOT NULL DEFAULT '', status TEXT NOT NULL, server_job_id TEXT, server_document_id TEXT,"
    " result_version_id TEXT, error TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "CREATE TABLE mirror_queue (id TEXT PRIMARY KEY, artifact_id TEXT NOT NULL UNIQUE, local_document_id TEXT NOT NULL,"
    " server_document_id TEXT NOT NULL, server_version_id TEXT NOT NULL, download_url TEXT NOT NULL,"
    " expected_sha256 TEXT NOT NULL, relative_path TEXT NOT NULL, output_kind TEXT NOT NULL,"
    " document_status TEXT NOT NULL, mime_type TEXT NOT NULL, local_version_id TEXT, local_path TEXT,"
    " mirrored_sha256 TEXT, status TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT NOT NULL DEFAULT '', server_job_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "INSERT INTO local_documents VALUES ('old', 'Old', 'old.pdf', 'LOCAL', 'LOCAL_IMPORT', 'LOCAL_ONLY', 'v', NULL,"
    " NULL, '', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z' %2);"
    "CREATE INDEX idx_local_documents_updated ON local_documents(updated_at DESC);"
    "CREATE INDEX idx_local_documents_status ON local_documents(status);"
    "CREATE INDEX idx_local_versions_document ON local_versions(document_id);"
    "CREATE INDEX idx_local_jobs_document ON local_jobs(document_id, updated_at DESC);"
    "CREATE INDEX idx_mirror_queue_status ON mirror_queue(status, created_at);"
    "CREATE INDEX idx_mirror_queue_document ON mirror_queue(local_document_id, updated_at DESC);"
    "PRAGMA user_version = 2";

// Lists table or index names from sqlite_master, leaving out SQLite's own sqlite_ names and
// sorting by name. The connection name is fixed, so two calls must not overlap.
QStringList namesOf(const QString &type)
{
    QStringList names;
    const QString connection = QStringLiteral("inspect");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(QDir(AppState::appStateDirectory()).filePath(QStringLiteral("local.db")));
        db.open();
        QSqlQuery query(db);
        query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = '%1' AND name NOT LIKE 'sqlite_%' "
                                  "ORDER BY name").arg(type));
        while (query.next())
            names << query.value(0).toString();
    }
    QSqlDatabase::removeDatabase(connection);
    return names;
}

QStringList documentColumns()
{
    QStringList columns;
    const QString connection = QStringLiteral("columns");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(QDir(AppState::appStateDirectory()).filePath(QStringLiteral("local.db")));
        db.open();
        QSqlQuery query(db);
        query.exec(QStringLiteral("PRAGMA table_info(local_documents)"));
        while (query.next())
            columns << query.value(1).toString();
    }
    QSqlDatabase::removeDatabase(connection);
    return columns;
}

// rawSql runs one statement per call, so the script is split on ';'. This works because no literal
// in the script contains a semicolon.
void runStatements(const QString &script)
{
    for (const QString &statement : script.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        rawSql(statement);
}

QString importedTitle(LocalStore &store, const QJsonObject &entry)
{
    return store.getDocument(entry.value(QLatin1String("documentId")).toString()).value(QLatin1String("title")).toString();
}

}  // namespace

class TestLocalStoreCatalogue : public QObject
{
    Q_OBJECT
private slots:
    void migrations_data();
    void migrations();
    void rowTrimming();
    void importTable_data();
    void importTable();
    void importTitles_data();
    void importTitles();
    void importRefusesMoreThanHundredPathsUpFront();
    void fileHandleOutsideRootResolvesToNothing();
    void listFilters_data();
    void listFilters();
    void listDocumentsUsesOneStatement();
    void twoInstancesOnTwoThreadsWrite();
    void importAndReconcileOnAFullGlobalPool();
    void failedSecondStatementLeavesNothing();
    void versionAndUploadRecords();
    void idsFollowTheOrderOfCreation();
};

// The catalogue opens from four starting points: no file, version 2 without the later document
// columns, version 2 with two of them, and a file already at version 5.
void TestLocalStoreCatalogue::migrations_data()
{
    QTest::addColumn<QString>("existing");   // "", "v2", "v2-partial", "v5"
    QTest::newRow("new file") << QString();
    QTest::newRow("version 2 without the five columns") << QStringLiteral("v2");
    QTest::newRow("version 2 with two of them") << QStringLiteral("v2-partial");
    QTest::newRow("version 5 runs no script") << QStringLiteral("v5");
}

void TestLocalStoreCatalogue::migrations()
{
    QFETCH(QString, existing);
    StoreFixture fixture;
    if (existing == QLatin1String("v2")) {
        // Both placeholders are empty: twelve columns and twelve values for 'old'.
        runStatements(QString::fromLatin1(kVersion2Schema).arg(QString(), QString()));
    } else if (existing == QLatin1String("v2-partial")) {
        // missing_since and cloud_state already exist, and the seeded row stores '' in both, so
        // the migration must skip those two columns.
        runStatements(QString::fromLatin1(kVersion2Schema)
                          .arg(QStringLiteral(", missing_since TEXT NOT NULL DEFAULT '', cloud_state TEXT NOT NULL DEFAULT 'LOCAL'"),
                               QStringLiteral(", '', ''")));
    } else if (existing == QLatin1String("v5")) {
        // A first LocalStore migrates the file to version 5, so the fixture's store afterwards
        // opens a file that needs no script.
        LocalStore first(fixture.state.get());
        first.listJobs(QString());
    }

    // Any store call opens and migrates the file; listJobs with an empty id is used only to
    // trigger that.
    fixture.store->listJobs(QString());

    // Every starting point must end at version 5 with the same seven tables and ten indexes.
    QCOMPARE(rawSql(QStringLiteral("PRAGMA user_version")).toInt(), 5);
    QCOMPARE(namesOf(QStringLiteral("table")),
             QStringList({"local_artifacts", "local_documents", "local_file_handles", "local_file_hash_cache",
                          "local_jobs", "local_versions", "mirror_queue"}));
    QStringList indexes = namesOf(QStringLiteral("index"));
    QCOMPARE(indexes.size(), 10);
    for (const char *index : {"idx_local_documents_missing_purge", "idx_mirror_queue_status", "idx_local_artifacts_document",
                              "idx_local_file_hash_cache_updated", "idx_local_file_handles_created"})
        QVERIFY2(indexes.contains(QLatin1String(index)), index);
    const QStringList columns = documentColumns();
    // Each column must appear exactly once; in the partial case the two existing columns must not
    // be added again.
    for (const char *column : {"missing_since", "hidden_at", "purge_after", "purged_at", "cloud_state"})
        QCOMPARE(columns.count(QLatin1String(column)), 1);
    // The seeded row survives migration. Its '' cloud_state (partial case) or default value (plain
    // case) reads back as LOCAL.
    if (existing.startsWith(QLatin1String("v2"))) {
        const QJsonObject old = fixture.store->getDocument(QStringLiteral("old"));
        QCOMPARE(old.value("title").toString(), QStringLiteral("Old"));
        QCOMPARE(old.value("cloud_state").toString(), QStringLiteral("LOCAL"));
    }
    if (existing == QLatin1String("v5")) {
        // busy_timeout, journal_mode, foreign_keys, user_version, then the operation itself
        // (the store keeps SQLite's own synchronous setting and maps no memory).
        QCOMPARE(fixture.store->statementCount(), quint64(5));
    }
}

// Columns that are NULL are left out of the JSON, NOT NULL text columns stay even when empty, and
// sizes are numbers. A dangling current_version_id is resolved to an existing version of the
// document.
void TestLocalStoreCatalogue::rowTrimming()
{
    StoreFixture fixture;
    const QString path = fixture.writeInRoot(QStringLiteral("a.pdf"), "%PDF-1.4 first");
    const QJsonObject imported = fixture.store->importFile(path);
    const QString documentId = imported.value("documentId").toString();
    // The insert summary: its eight keys, each set, the id being the version id.
    QCOMPARE(imported.keys(), (QStringList{"documentId", "id", "mimeType", "name", "relativePath", "sha256", "size",
                                           "versionId"}));
    // The import summary's id is the version id; the document id is a different value.
    QCOMPARE(imported.value("id").toString(), imported.value("versionId").toString());
    QVERIFY(!documentId.isEmpty() && documentId != imported.value("id").toString());
    QCOMPARE(imported.value("name").toString(), QStringLiteral("a.pdf"));
    QCOMPARE(imported.value("relativePath").toString(), QStringLiteral("a.pdf"));
    // "%PDF-1.4 first" is 14 bytes long.
    QCOMPARE(imported.value("size").toInteger(), 14);
    // 64 characters: a SHA-256 digest written as hex.
    QCOMPARE(imported.value("sha256").toString().size(), 64);
    QCOMPARE(imported.value("mimeType").toString(), QStringLiteral("application/pdf"));

    QJsonObject document = fixture.store->getDocument(documentId);
    QVERIFY(!document.contains("server_document_id"));
    QVERIFY(!document.contains("active_flow_id"));
    QVERIFY(!document.contains("missing_since"));
    QCOMPARE(document.value("last_error").toString(), QString());   // NOT NULL columns stay, as empty text
    QVERIFY(!document.value("current_version").toObject().contains("server_version_id"));
    QVERIFY(document.value("current_version").toObject().value("size_bytes").isDouble());

    // Blanks cloud_state, points current_version_id at a missing version, and adds a version
    // 'newer' with a later created_at. Both getDocument and listDocuments must then pick 'newer'
    // over the imported version.
    rawSql(QStringLiteral("UPDATE local_documents SET cloud_state = '', current_version_id = 'gone' WHERE id = ?"), {documentId});
    rawSql(QStringLiteral("INSERT INTO local_versions VALUES ('newer', ?, 'SIGNED', '/x', 'x', 'h', 3, 'application/pdf', "
                          "NULL, '2999-01-01T00:00:00.000Z')"),
           {documentId});
    document = fixture.store->getDocument(documentId);
    // An empty cloud_state reads back as LOCAL, just as in the migration case.
    QCOMPARE(document.value("cloud_state").toString(), QStringLiteral("LOCAL"));
    QCOMPARE(document.value("current_version").toObject().value("id").toString(), QStringLiteral("newer"));
    QCOMPARE(fixture.store->listDocuments({}).at(0).toObject().value("current_version").toObject().value("id").toString(),
             QStringLiteral("newer"));
    // The version row as the page gets it: every column by name, the size a number, no unset
    // server version id.
    const QByteArray expected = QJsonDocument(QJsonObject{{"id", "newer"},
                                                          {"document_id", documentId},
                                                          {"kind", "SIGNED"},
                                                          {"path", "/x"},
                                                          {"relative_path", "x"},
                                                          {"sha256", "h"},
                                                          {"size_bytes", 3},
                                                          {"mime_type", "application/pdf"},
                                                          {"created_at", "2999-01-01T00:00:00.000Z"}})
                                    .toJson(QJsonDocument::Compact);
    // QJsonObject serialises its keys sorted, so this compares the key set, every value and the
    // numeric type of size_bytes; the NULL server_version_id must be absent.
    QCOMPARE(QJsonDocument(document.value("current_version").toObject()).toJson(QJsonDocument::Compact), expected);
    QCOMPARE(QJsonDocument(fixture.store->listDocuments({}).at(0).toObject().value("current_version").toObject())
                 .toJson(QJsonDocument::Compact),
             expected);
}

void TestLocalStoreCatalogue::importTable_data()
{
    // files: "<where>/<name>:<size>", where root, outside, outside2 or root/Istrinta.
    // inputs: index into files, "upper:<i>" for the same path in upper case, "none" for a path that does not exist.
    // expected: one entry per result, "ok:<relative path pattern>" or the error code.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QStringList>("expected");
    // Files from outside the root land under Originalai/ in a year-month folder, for example
    // Originalai/2024-05/.
    const QString month = QStringLiteral("Originalai/\\d{4}-\\d{2}/");

    // A path is its exact text: the upper-case spelling names another file, which is not there.
    QTest::newRow("same path twice, and in another case")
        << QStringList{"root/a.pdf:10"} << QStringList{"0", "0", "upper:0"}
        << QStringList{"ok:^a\\.pdf$", "ORVANE_SIGN_IMPORT_REQUIRES_FILE"};
    // On a case-sensitive file system, X.pdf and x.pdf are separate files and each is copied under
    // its own name.
    QTest::newRow("two files whose names differ only in case")
        << QStringList{"outside/X.pdf:10", "outside/x.pdf:11"} << QStringList{"0", "1"}
        << QStringList{"ok:^" + month + "X\\.pdf$", "ok:^" + month + "x\\.pdf$"};
    QTest::newRow("one unsupported among three, in input order")
        << QStringList{"root/a.pdf:10", "root/b.exe:10", "root/c.txt:10"} << QStringList{"0", "1", "2"}
        << QStringList{"ok:^a\\.pdf$", "ORVANE_SIGN_IMPORT_UNSUPPORTED_TYPE", "ok:^c\\.txt$"};
    // An empty file is refused as not ready rather than imported.
    QTest::newRow("0-byte file") << QStringList{"root/z.pdf:0"} << QStringList{"0"}
                                 << QStringList{"ORVANE_SIGN_IMPORT_FILE_NOT_READY"};
    // The limit is 50 MiB: 52428800 bytes are accepted and 52428801 are refused.
    QTest::newRow("50 MiB accepted, one byte more refused")
        << QStringList{"root/max.pdf:52428800", "root/over.pdf:52428801"} << QStringList{"0", "1"}
        << QStringList{"ok:^max\\.pdf$", "ORVANE_SIGN_IMPORT_TOO_LARGE"};
    // .PDF passes because the suffix is lower-cased before the check; archive.pdf.tmp is judged by
    // tmp only.
    QTest::newRow("suffix compared lower-cased; last suffix counts")
        << QStringList{"root/Report.PDF:5", "root/archive.pdf.tmp:5"} << QStringList{"0", "1"}
        << QStringList{"ok:^Report\\.PDF$", "ORVANE_SIGN_IMPORT_UNSUPPORTED_TYPE"};
    QTest::newRow("missing path") << QStringList{} << QStringList{"none"}
                                  << QStringList{"ORVANE_SIGN_IMPORT_REQUIRES_FILE"};
    // ':' becomes '_' in the copied name, and the second copy with the same name gets _2 before
    // the suffix.
    QTest::newRow("outside the root copied under a sanitised unique name")
        << QStringList{"outside/x:y.pdf:7", "outside2/x:y.pdf:8"} << QStringList{"0", "1"}
        << QStringList{"ok:^" + month + "x_y\\.pdf$", "ok:^" + month + "x_y_2\\.pdf$"};
    // The scan takes files by their type: a copy without its extension would be skipped.
    QTest::newRow("a long name copied in keeps its extension")
        << QStringList{"outside/" + QString(240, QLatin1Char('x')) + ".docx:7"} << QStringList{"0"}
        << QStringList{"ok:^" + month + "x{175}\\.docx$"};
    // %2C and %3A stay literal text, not decoded; numbering adds _2 before the suffix as for any
    // other name.
    QTest::newRow("URL-encoded names keep their percent signs when numbered")
        << QStringList{"outside/Sutartis%2C.pdf:7", "outside2/Sutartis%2C.pdf:8", "outside/a%3Ab.pdf:9",
                       "outside2/a%3Ab.pdf:10"}
        << QStringList{"0", "1", "2", "3"}
        << QStringList{"ok:^" + month + "Sutartis%2C\\.pdf$", "ok:^" + month + "Sutartis%2C_2\\.pdf$",
                       "ok:^" + month + "a%3Ab\\.pdf$", "ok:^" + month + "a%3Ab_2\\.pdf$"};
    // A file under the Istrinta folder inside the root is copied into the month folder instead of
    // being registered where it lies.
    QTest::newRow("deleted folder copied like an outside file")
        << QStringList{"root/Istrinta/old.pdf:9"} << QStringList{"0"} << QStringList{"ok:^" + month + "old\\.pdf$"};
    // A file elsewhere inside the root keeps its own relative path, nested folders included.
    QTest::newRow("inside the root registered in place")
        << QStringList{"root/Sutartys/2024/s.docx:9"} << QStringList{"0"} << QStringList{"ok:^Sutartys/2024/s\\.docx$"};
}

void TestLocalStoreCatalogue::importTable()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, expected);
    StoreFixture fixture;

    QStringList paths;
    for (const QString &spec : files) {
        // The size follows the last ':', so names that contain a colon, such as x:y.pdf, keep it.
        const int colon = spec.lastIndexOf(QLatin1Char(':'));
        const QString relative = spec.left(colon);
        const qint64 size = spec.mid(colon + 1).toLongLong();
        const QString path = relative.startsWith(QLatin1String("root/")) ? fixture.pathIn(relative.mid(5))
                                                                         : fixture.temp.filePath(relative);
        StoreFixture::writeFile(path, QByteArray());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Up to nine header bytes plus the file's index, then resize pads with zeros or truncates
        // to the exact size. For example, size 5 writes "%PDF-0" and trims it to "%PDF-". The
        // index gives same-named files in different folders different hashes.
        if (size > 0)
            file.write(QByteArray("%PDF-1.4\n").left(int(std::min<qint64>(size, 9))) + QByteArray::number(paths.size()));
        QVERIFY(file.resize(size));
        paths << QFileInfo(path).absoluteFilePath();
    }
    QStringList request;
    for (const QString &input : inputs) {
        if (input == QLatin1String("none"))
            request << fixture.pathIn(QStringLiteral("nothing-here.pdf"));
        else if (input.startsWith(QLatin1String("upper:")))
            request << paths.at(input.mid(6).toInt()).toUpper();
        else
            request << paths.at(input.toInt());
    }

    // One result per distinct input, in input order, each with an ok flag.
    const QJsonArray results = fixture.store->importFiles(request);
    QCOMPARE(results.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const QJsonObject entry = results.at(i).toObject();
        if (expected.at(i).startsWith(QLatin1String("ok:"))) {
            QVERIFY2(entry.value("ok").toBool(), qPrintable(entry.value("error").toString()));
            const QString relative = entry.value("relativePath").toString();
            QVERIFY2(QRegularExpression(expected.at(i).mid(3)).match(relative).hasMatch(), qPrintable(relative));
            QVERIFY(QFileInfo::exists(fixture.pathIn(relative)));
            // The hash must match the file at its stored location, which for an outside source is
            // the copy.
            QCOMPARE(entry.value("sha256").toString(), LocalStore::hashFileAt(fixture.pathIn(relative)));
            // The version id must resolve back to the absolute path of that stored file.
            QCOMPARE(fixture.store->resolveIdToPath(entry.value("versionId").toString()),
                     QFileInfo(fixture.pathIn(relative)).absoluteFilePath());
        } else {
            // toBool(true) makes a missing "ok" key count as success, so such an entry fails this
            // check.
            QCOMPARE(entry.value("ok").toBool(true), false);
            QCOMPARE(entry.value("error").toString(), expected.at(i));
            // Failed entries still name the file they were about.
            QVERIFY(!entry.value("name").toString().isEmpty());
        }
    }
    // Sources outside the root stay where they were.
    for (const QString &path : paths)
        QVERIFY(QFileInfo::exists(path));
}

// The title is the base name without its last suffix. A blank base gives the fixed fallback title,
// and a long base is cut to 140 characters.
void TestLocalStoreCatalogue::importTitles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("title");
    // The base name here is a single space, which counts as blank.
    QTest::newRow("blank base name") << QStringLiteral(" .pdf") << QStringLiteral("Dokumentas");
    QTest::newRow("only the last suffix goes") << QStringLiteral("a.b.pdf") << QStringLiteral("a.b");
    QTest::newRow("long base name cut to 140") << QString(QString(200, QLatin1Char('x')) + ".pdf") << QString(140, QLatin1Char('x'));
}

void TestLocalStoreCatalogue::importTitles()
{
    QFETCH(QString, name);
    QFETCH(QString, title);
    StoreFixture fixture;
    const QJsonArray results = fixture.store->importFiles({fixture.writeInRoot(name, "content")});
    QCOMPARE(importedTitle(*fixture.store, results.at(0).toObject()), title);
}

// 101 paths are refused as a whole before anything is imported, so the count stays 0; exactly 100
// paths are accepted.
void TestLocalStoreCatalogue::importRefusesMoreThanHundredPathsUpFront()
{
    StoreFixture fixture;
    QStringList paths;
    for (int i = 0; i < 101; ++i)
        paths << fixture.writeInRoot(QStringLiteral("f%1.txt").arg(i), QByteArray::number(i));
    EXPECT_STORE_ERROR(fixture.store->importFiles(paths), "ORVANE_SIGN_IMPORT_TOO_MANY_FILES");
    QCOMPARE(fixture.documentCount(), 0);
    paths.removeLast();
    QCOMPARE(fixture.store->importFiles(paths).size(), 100);
    QCOMPARE(fixture.documentCount(), 100);
    // A list of only blank entries is an error, while an empty list simply returns an empty array.
    EXPECT_STORE_ERROR(fixture.store->importFiles({QStringLiteral("  "), QString()}), "ORVANE_SIGN_IMPORT_FILES_REQUIRED");
    QCOMPARE(fixture.store->importFiles({}).size(), 0);
}

// A handle resolves only while the file it names, after following links, lies inside the current
// root; registering a handle does not check this.
void TestLocalStoreCatalogue::fileHandleOutsideRootResolvesToNothing()
{
    StoreFixture fixture;
    const QString path = fixture.writeInRoot(QStringLiteral("h.pdf"), "handle");
    const QString outside = StoreFixture::writeFile(fixture.temp.filePath(QStringLiteral("elsewhere/o.pdf")), "o");
    fixture.store->registerFileHandle(QStringLiteral("handle-1"), path);
    fixture.store->registerFileHandle(QStringLiteral("handle-out"), outside);
    QCOMPARE(fixture.store->resolveIdToPath(QStringLiteral("handle-1")), path);
    QCOMPARE(fixture.store->describeFile(QStringLiteral("handle-1")).value("name").toString(), QStringLiteral("h.pdf"));
    QCOMPARE(fixture.store->resolveIdToPath(QStringLiteral("handle-out")), QString());
    // The path is inside the root as text, but the linked folder points outside, so it resolves to
    // nothing.
    QVERIFY(QFile::link(fixture.temp.filePath(QStringLiteral("elsewhere")), fixture.pathIn(QStringLiteral("link"))));
    fixture.store->registerFileHandle(QStringLiteral("handle-link"), fixture.pathIn(QStringLiteral("link/o.pdf")));
    QCOMPARE(fixture.store->resolveIdToPath(QStringLiteral("handle-link")), QString());
    // A linked file, not only a linked folder, is judged by its target.
    QVERIFY(QFile::link(outside, fixture.pathIn(QStringLiteral("linked-file.pdf"))));
    fixture.store->registerFileHandle(QStringLiteral("handle-file-link"), fixture.pathIn(QStringLiteral("linked-file.pdf")));
    QCOMPARE(fixture.store->resolveIdToPath(QStringLiteral("handle-file-link")), QString());

    // The root moves away: the stored path is no longer inside it.
    fixture.state->setLocalRoot(fixture.temp.filePath(QStringLiteral("other-root")));
    QCOMPARE(fixture.store->resolveIdToPath(QStringLiteral("handle-1")), QString());
    EXPECT_STORE_ERROR(fixture.store->hashFile(QStringLiteral("handle-1")), "ORVANE_SIGN_FILE_HANDLE_NOT_FOUND");
}

// Alpha stays plain, Beta is marked MISSING, Gamma gets a purge time, and the fourth document's
// title is changed to "delta". Default lists hide missing and purged documents. The query is
// trimmed and matched without regard to letter case against title or original_name. Status MISSING
// lists only Beta, not the purged Gamma.
void TestLocalStoreCatalogue::listFilters_data()
{
    QTest::addColumn<QJsonObject>("filter");
    QTest::addColumn<QStringList>("titles");
    QTest::newRow("default hides missing and purged") << QJsonObject() << QStringList{"Alpha Report", "delta"};
    QTest::newRow("includeHidden") << QJsonObject{{"includeHidden", true}}
                                   << QStringList{"Alpha Report", "Beta", "Gamma", "delta"};
    QTest::newRow("query in any letter case") << QJsonObject{{"query", "  rEpOr "}} << QStringList{"Alpha Report"};
    QTest::newRow("query matches original_name") << QJsonObject{{"query", "DELTA-FILE"}} << QStringList{"delta"};
    QTest::newRow("status MISSING shows missing") << QJsonObject{{"status", "MISSING"}} << QStringList{"Beta"};
}

void TestLocalStoreCatalogue::listFilters()
{
    QFETCH(QJsonObject, filter);
    QFETCH(QStringList, titles);
    StoreFixture fixture;
    QHash<QString, QString> ids;
    for (const char *name : {"Alpha Report.pdf", "Beta.pdf", "Gamma.pdf", "delta-file.pdf"}) {
        const QJsonObject entry = fixture.store->importFile(fixture.writeInRoot(QLatin1String(name), name));
        ids.insert(QLatin1String(name), entry.value("documentId").toString());
    }
    // The new title no longer contains "DELTA-FILE", so that query can match only through
    // original_name.
    rawSql(QStringLiteral("UPDATE local_documents SET title = 'delta' WHERE id = ?"), {ids.value("delta-file.pdf")});
    fixture.store->setDocumentStatus(ids.value("Beta.pdf"), QStringLiteral("MISSING"), QString());
    // Any non-NULL purged_at hides the row.
    rawSql(QStringLiteral("UPDATE local_documents SET purged_at = 'x' WHERE id = ?"), {ids.value("Gamma.pdf")});

    QStringList listed;
    for (const QJsonValue &value : fixture.store->listDocuments(filter))
        listed << value.toObject().value("title").toString();
    // Sorted because listing order is not under test here.
    listed.sort();
    QCOMPARE(listed, titles);
}

// statementCount counts statements run by the store. Listing three documents costs exactly one
// statement, so the versions come in the same query instead of one query per document.
void TestLocalStoreCatalogue::listDocumentsUsesOneStatement()
{
    StoreFixture fixture;
    for (int i = 0; i < 3; ++i)
        fixture.store->importFile(fixture.writeInRoot(QStringLiteral("d%1.pdf").arg(i), QByteArray::number(i)));
    const quint64 before = fixture.store->statementCount();
    const QJsonArray documents = fixture.store->listDocuments({});
    QCOMPARE(fixture.store->statementCount() - before, quint64(1));   // each document joined with its version
    QCOMPARE(documents.size(), 3);
    for (const QJsonValue &value : documents)
        QVERIFY(value.toObject().value("current_version").toObject().contains("sha256"));
}

// Each thread builds its own AppState and LocalStore over the same file and writes 40 documents,
// each with one job. Any lock error is collected, and the totals must reach 80.
void TestLocalStoreCatalogue::twoInstancesOnTwoThreadsWrite()
{
    StoreFixture fixture;
    const int perThread = 40;
    QStringList errors;
    QMutex errorsLock;
    auto writer = [&](const QString &prefix) {
        // prefix is captured by value because the lambda runs on another thread after writer
        // returns; everything else is captured by reference and outlives both waits.
        return QThread::create([&, prefix] {
            AppState state;
            LocalStore store(&state);
            try {
                for (int i = 0; i < perThread; ++i) {
                    const QJsonObject document = store.createServerGeneratedDocument(prefix + QString::number(i), prefix);
                    store.createJob({{"documentId", document.value("id")}, {"type", "upload"}});
                }
            } catch (const std::exception &error) {
                QMutexLocker lock(&errorsLock);
                errors << QString::fromUtf8(error.what());
            }
        });
    };
    std::unique_ptr<QThread> first(writer(QStringLiteral("a")));
    std::unique_ptr<QThread> second(writer(QStringLiteral("b")));
    first->start();
    second->start();
    QVERIFY(first->wait(20000));
    QVERIFY(second->wait(20000));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    QCOMPARE(fixture.documentCount(), 2 * perThread);
    QCOMPARE(fixture.store->listJobs(QString()).size(), 2 * perThread);
}

// An import hashes while it holds the catalogue's writer lock. A reconcile waiting for that lock
// on the global pool's last thread must not keep the hashes from running (it once did: the
// window's drop import and its folder watch stopped each other for good).
void TestLocalStoreCatalogue::importAndReconcileOnAFullGlobalPool()
{
    StoreFixture fixture;
    QStringList files;
    for (int i = 0; i < 6; ++i)
        files << StoreFixture::writeFile(fixture.temp.filePath(QStringLiteral("drop%1.pdf").arg(i)), QByteArray(4096, char('a' + i)));
    QThreadPool *global = QThreadPool::globalInstance();
    const int threads = global->maxThreadCount();
    // Two threads only: the import takes one and the reconcile waits on the last.
    global->setMaxThreadCount(2);
    // The scope guard restores the thread count even when a QVERIFY leaves the function early.
    auto restore = qScopeGuard([&] { global->setMaxThreadCount(threads); });

    // Holding the lock from here lets the reconcile queue up behind the import for certain.
    QRecursiveMutex *writers = &fixture.store->catalogueWriters();
    writers->lock();
    // Both tasks build their own store, so they contend for the catalogue as two separate
    // instances would.
    QFuture<QJsonArray> import = QtConcurrent::run([files] {
        AppState state;
        LocalStore store(&state);
        return store.importFiles(files);
    });
    QFuture<QJsonObject> reconcile = QtConcurrent::run([] {
        AppState state;
        LocalStore store(&state);
        return store.reconcileForWatcher();
    });
    // The event loop keeps running while both tasks start and block on the held lock.
    QTest::qWait(200);
    writers->unlock();

    // Polls against a 20 s deadline instead of waiting on the futures, so a stall fails the test
    // instead of hanging it.
    QDeadlineTimer deadline(20000);
    while (!(import.isFinished() && reconcile.isFinished()) && !deadline.hasExpired())
        QTest::qWait(20);
    QVERIFY2(import.isFinished() && reconcile.isFinished(), "the import and the reconcile stopped each other");
    // All six dropped files must be imported successfully.
    QCOMPARE(import.result().size(), files.size());
    for (const QJsonValue &file : import.result())
        QVERIFY(file.toObject().value(QLatin1String("ok")).toBool());
}

// The document and its version are inserted together. When the version insert fails, the document
// insert must be rolled back as well.
void TestLocalStoreCatalogue::failedSecondStatementLeavesNothing()
{
    StoreFixture fixture;
    const QJsonObject first = fixture.store->importFile(fixture.writeInRoot(QStringLiteral("one.pdf"), "one"));
    // The document insert succeeds, the version insert hits the existing version id.
    QString message;
    try {
        ImportRecord record;
        record.documentId = QStringLiteral("second-doc");
        // Reusing the first import's version id is what makes the version insert hit the UNIQUE
        // constraint.
        record.versionId = first.value("versionId").toString();
        record.path = fixture.pathIn("two.pdf");
        record.relativePath = QStringLiteral("two.pdf");
        record.sha256 = QStringLiteral("00");
        record.size = 3;
        record.mimeType = QStringLiteral("application/pdf");
        fixture.store->insertImportedDocument(record);
    } catch (const std::exception &error) {
        message = QString::fromUtf8(error.what());
    }
    // The message carries SQLite's constraint text.
    QVERIFY2(message.contains(QLatin1String("UNIQUE")), qPrintable(message));
    QCOMPARE(fixture.documentCount(), 1);
    QVERIFY(fixture.store->getDocument(QStringLiteral("second-doc")).isEmpty());
}

void TestLocalStoreCatalogue::versionAndUploadRecords()
{
    StoreFixture fixture;
    const QJsonObject imported = fixture.store->importFile(fixture.writeInRoot(QStringLiteral("u.pdf"), "upload me"));
    const QString documentId = imported.value("documentId").toString();
    const QString versionId = imported.value("versionId").toString();

    // markUploaded reads the server document id and latest_version.id from the response. The
    // document is then found by its server id, with status UPLOADED and local_state
    // SERVER_TRANSIENT.
    fixture.store->markUploaded(versionId, {{"id", "srv-doc"}, {"latest_version", QJsonObject{{"id", "srv-ver"}}}});
    QJsonObject document = fixture.store->getDocumentByServerId(QStringLiteral("srv-doc"));
    QCOMPARE(document.value("id").toString(), documentId);
    QCOMPARE(document.value("status").toString(), QStringLiteral("UPLOADED"));
    QCOMPARE(document.value("local_state").toString(), QStringLiteral("SERVER_TRANSIENT"));
    // value_or gives a default LocalVersion, so a missing version fails the comparison instead of
    // throwing.
    QCOMPARE(fixture.store->getVersion(versionId).value_or(LocalVersion()).serverVersionId, QStringLiteral("srv-ver"));

    // The failure is recorded as the document's last_error.
    fixture.store->markUploadFailed(versionId, QStringLiteral("ERR"));
    QCOMPARE(fixture.store->getDocument(documentId).value("last_error").toString(), QStringLiteral("ERR"));

    VersionRecord record;
    record.id = QStringLiteral("signed-1");
    record.documentId = documentId;
    record.serverDocumentId = QStringLiteral("other");
    record.path = fixture.pathIn("u-signed.pdf");
    record.relativePath = QStringLiteral("u-signed.pdf");
    record.sha256 = QStringLiteral("ab");
    record.sizeBytes = 12;
    // Fields left unset in the record come back filled: kind SIGNED, a PDF MIME type, and a server
    // version id taken from the record's id.
    const LocalVersion signedVersion = fixture.store->upsertVersion(record);
    QCOMPARE(signedVersion.kind, QStringLiteral("SIGNED"));
    QCOMPARE(signedVersion.serverVersionId, QStringLiteral("signed-1"));
    QCOMPARE(signedVersion.mimeType, QStringLiteral("application/pdf"));
    QCOMPARE(signedVersion.sizeBytes, 12);
    document = fixture.store->getDocument(documentId);
    QCOMPARE(document.value("status").toString(), QStringLiteral("SIGNED"));
    QCOMPARE(document.value("server_document_id").toString(), QStringLiteral("srv-doc"));   // COALESCE keeps the first
    QCOMPARE(document.value("current_version").toObject().value("id").toString(), QStringLiteral("signed-1"));
    // The imported original and the signed version.
    QCOMPARE(fixture.store->listVersions(documentId).size(), 2);

    const QJsonObject job = fixture.store->createJob({{"documentId", documentId}, {"type", "sign"}, {"serverJobId", "j"}});
    QCOMPARE(job.value("status").toString(), QStringLiteral("QUEUED"));
    // An empty server_job_id is stored as absent, so listJobs leaves the key out; the other two
    // fields are taken as given.
    fixture.store->updateJob(job.value("id").toString(), {{"status", "DONE"}, {"server_job_id", ""}, {"error", "late"}});
    const QJsonObject updated = fixture.store->listJobs(documentId).at(0).toObject();
    QCOMPARE(updated.value("status").toString(), QStringLiteral("DONE"));
    QVERIFY(!updated.contains("server_job_id"));
    QCOMPARE(updated.value("error").toString(), QStringLiteral("late"));
    // Updating an unknown job id throws instead of doing nothing.
    EXPECT_STORE_ERROR(fixture.store->updateJob(QStringLiteral("nope"), {}), "ORVANE_SIGN_LOCAL_JOB_NOT_FOUND");

    // A blank title gets the fixed fallback, and original_name is that title with .pdf appended;
    // there is no current_version because no version exists yet.
    const QJsonObject generated = fixture.store->createServerGeneratedDocument(QStringLiteral("  "), QStringLiteral("srv-2"));
    QCOMPARE(generated.value("title").toString(), QStringLiteral("Sujungtas PDF"));
    QCOMPARE(generated.value("original_name").toString(), QStringLiteral("Sujungtas PDF.pdf"));
    QVERIFY(!generated.contains("current_version"));
}

// The generated main needs only the class declaration, so the last slot can be defined below it.
QTEST_GUILESS_MAIN(TestLocalStoreCatalogue)
// Ids carry their creation time first (UUID version 7), so that rows made one after another
// sit side by side in the id indexes instead of on a random page each.
void TestLocalStoreCatalogue::idsFollowTheOrderOfCreation()
{
    StoreFixture fixture;
    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        ids.append(fixture.store->createServerGeneratedDocument(QStringLiteral("d"), QStringLiteral("srv-%1").arg(i))
                       .value("id").toString());
        // A 2 ms pause puts each id in a later millisecond, so the sort order reflects creation
        // and not the random part.
        QThread::msleep(2);
    }
    for (const QString &id : ids) {
        const QUuid uuid(id);
        // Index 14 of the 36-character dashed form is the version digit; the DCE variant is the
        // standard layout.
        QVERIFY2(!uuid.isNull() && uuid.variant() == QUuid::DCE && id.at(14) == QLatin1Char('7'), qPrintable(id));
        // The id must already be in canonical form: lower case, without braces.
        QCOMPARE(uuid.toString(QUuid::WithoutBraces), id);
    }
    QStringList sorted = ids;
    sorted.sort();
    // A plain text sort must give back the creation order.
    QCOMPARE(sorted, ids);
}

#include "test_localstore_catalogue.moc"
