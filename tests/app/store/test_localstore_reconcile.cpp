// Scan and reconcile of the local root, each case on a small real folder.
#include "storefixture.h"

#include "sha2digest.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <sys/stat.h>

namespace {

// The time returned by the fake clock. missingIsMarkedAgainAndPurged sets it and installs fakeNow,
// and cleanup removes the clock again.
QDateTime g_now;
QDateTime fakeNow() { return g_now; }

// Size of the array under key. A missing key gives an empty array and so 0.
int count(const QJsonObject &summary, const char *key) { return int(summary.value(QLatin1String(key)).toArray().size()); }

// The first object of the array under key, or an empty object when the array is empty.
QJsonObject first(const QJsonObject &summary, const char *key)
{
    return summary.value(QLatin1String(key)).toArray().at(0).toObject();
}

// "mv a b", "cp a b", "rm a", "write a <text>": file operations relative to the root.
void apply(StoreFixture &fixture, const QString &operation)
{
    // Words are split on single spaces, so paths and the written text must contain none.
    // words.value gives an empty string for a missing word.
    const QStringList words = operation.split(QLatin1Char(' '));
    const QString a = fixture.pathIn(words.value(1));
    const QString b = fixture.pathIn(words.value(2));
    if (words.at(0) == QLatin1String("mv")) {
        // Neither rename nor copy creates parent folders, so the target's folder is made first.
        QDir().mkpath(QFileInfo(b).absolutePath());
        QVERIFY(QFile::rename(a, b));
    } else if (words.at(0) == QLatin1String("cp")) {
        QDir().mkpath(QFileInfo(b).absolutePath());
        QVERIFY(QFile::copy(a, b));
    } else if (words.at(0) == QLatin1String("rm")) {
        QVERIFY(QFile::remove(a));
    } else {
        fixture.writeInRoot(words.value(1), words.value(2).toUtf8());
    }
}

}  // namespace

class TestLocalStoreReconcile : public QObject
{
    Q_OBJECT
private slots:
    // Puts back the store's own clock after each test, so the fake time never leaks into the next
    // one.
    void cleanup() { LocalStore::setClock(nullptr); }
    void fileChanges_data();
    void fileChanges();
    void importedEntryMatchesItsRows();
    void renameKeepsDocument();
    void missingIsMarkedAgainAndPurged();
    void restoredFile();
    void currentVersionOfAnotherDocumentIsFollowed();
    void exclusions_data();
    void exclusions();
    void symbolicLinksAreNeitherListedNorFollowed();
    void emptyAndOversizedFilesSkipped();
    void missingRootMarksEverythingMissing();
    void depthLimit();
    void rescanReadsNoContent();
    void watcherResult();
    void rootReachedThroughALinkIsReportedAsConfigured();
    void failingWriteKeepsEarlierChanges_data();
    void failingWriteKeepsEarlierChanges();
    void signalFollowsTheCommit();
    void unreadableFileEndsThePass();
    void slowFileNeverHoldsTheWriteLock();
    void overlappingPassesAndImportsInsertEachFileOnce();
};

void TestLocalStoreReconcile::fileChanges_data()
{
    QTest::addColumn<QStringList>("operations");   // applied after a first reconcile of a.pdf
    QTest::addColumn<int>("imported");
    QTest::addColumn<int>("renamed");
    QTest::addColumn<int>("missing");
    QTest::addColumn<int>("documents");
    QTest::newRow("rename") << QStringList{"mv a.pdf b.pdf"} << 0 << 1 << 0 << 1;
    QTest::newRow("move into a sub-folder") << QStringList{"mv a.pdf sub/deeper/a.pdf"} << 0 << 1 << 0 << 1;
    QTest::newRow("copy: the old path still exists") << QStringList{"cp a.pdf b.pdf"} << 1 << 0 << 0 << 2;
    QTest::newRow("two identical copies") << QStringList{"cp a.pdf b.pdf", "cp a.pdf c.pdf"} << 2 << 0 << 0 << 3;
    QTest::newRow("moved, then copied once more") << QStringList{"mv a.pdf b.pdf", "cp b.pdf c.pdf"} << 1 << 1 << 0 << 2;
    QTest::newRow("deleted") << QStringList{"rm a.pdf"} << 0 << 0 << 1 << 1;
    QTest::newRow("new file beside") << QStringList{"write n.txt new"} << 1 << 0 << 0 << 2;
    QTest::newRow("new file differing only in case") << QStringList{"write A.pdf other"} << 1 << 0 << 0 << 2;
    // A.pdf has different content, so it is a new document and not a rename of the deleted a.pdf.
    // The count of 2 includes the missing a.pdf.
    QTest::newRow("deleted, its case twin stays") << QStringList{"write A.pdf other", "rm a.pdf"} << 1 << 0 << 1 << 2;
}

void TestLocalStoreReconcile::fileChanges()
{
    QFETCH(QStringList, operations);
    QFETCH(int, imported);
    QFETCH(int, renamed);
    QFETCH(int, missing);
    QFETCH(int, documents);
    StoreFixture fixture;
    fixture.writeInRoot(QStringLiteral("a.pdf"), "%PDF-1.4 same content");
    // The first pass imports a.pdf, so the operations act on a catalogued file.
    QCOMPARE(count(fixture.store->reconcileLocalRoot(), "imported"), 1);

    for (const QString &operation : operations)
        apply(fixture, operation);
    const QJsonObject summary = fixture.store->reconcileLocalRoot();
    QCOMPARE(count(summary, "imported"), imported);
    QCOMPARE(count(summary, "renamed"), renamed);
    QCOMPARE(count(summary, "missing"), missing);
    QCOMPARE(count(summary, "restored"), 0);
    // includeHidden counts missing documents too. In the "deleted" row that still gives 1.
    QCOMPARE(fixture.store->listDocuments({{"includeHidden", true}}).size(), documents);

    // A second pass over the unchanged folder changes nothing.
    const QJsonObject again = fixture.store->reconcileLocalRoot();
    QCOMPARE(count(again, "imported") + count(again, "renamed") + count(again, "restored"), 0);
}

void TestLocalStoreReconcile::importedEntryMatchesItsRows()
{
    // The summary's entry is made after the insert from what the pass kept of the file: each
    // field must read back exactly as stored, a name outside ASCII included.
    StoreFixture fixture;
    const QString relative = QStringLiteral("Sutartys/Sąskaita už žalą.pdf");
    const QByteArray content("%PDF-1.4 invoice");
    fixture.writeInRoot(relative, content);
    const QJsonObject entry = first(fixture.store->reconcileLocalRoot(), "imported");

    const QJsonObject version = fixture.store->getDocument(entry.value("documentId").toString())
                                    .value("current_version").toObject();
    QCOMPARE(entry.value("id").toString(), version.value("id").toString());
    QCOMPARE(entry.value("versionId").toString(), version.value("id").toString());
    // The name is the last path component, not the relative path.
    QCOMPARE(entry.value("name").toString(), QStringLiteral("Sąskaita už žalą.pdf"));
    QCOMPARE(entry.value("relativePath").toString(), relative);
    QCOMPARE(entry.value("relativePath").toString(), version.value("relative_path").toString());
    QCOMPARE(entry.value("size").toInteger(), qint64(content.size()));
    QCOMPARE(entry.value("sha256").toString(), version.value("sha256").toString());
    // The stored hash is SHA-256 of the file content in lower-case hex, which is what toHex
    // produces.
    QCOMPARE(entry.value("sha256").toString(), QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(entry.value("mimeType").toString(), QStringLiteral("application/pdf"));
}

// Moving to another folder under a new name keeps the document id. The title drops only the last
// extension: "Nauja_sutartis.v2.pdf" becomes "Nauja_sutartis.v2".
void TestLocalStoreReconcile::renameKeepsDocument()
{
    StoreFixture fixture;
    fixture.writeInRoot(QStringLiteral("Sutartys/Sutartis.pdf"), "contract");
    const QString documentId = first(fixture.store->reconcileLocalRoot(), "imported").value("documentId").toString();
    apply(fixture, QStringLiteral("mv Sutartys/Sutartis.pdf Archyvas/Nauja_sutartis.v2.pdf"));

    const QJsonObject entry = first(fixture.store->reconcileLocalRoot(), "renamed");
    QCOMPARE(entry.value("documentId").toString(), documentId);
    QCOMPARE(entry.value("previousRelativePath").toString(), QStringLiteral("Sutartys/Sutartis.pdf"));
    QCOMPARE(entry.value("relativePath").toString(), QStringLiteral("Archyvas/Nauja_sutartis.v2.pdf"));
    QCOMPARE(entry.value("cloudState").toString(), QStringLiteral("LOCAL"));
    const QJsonObject document = fixture.store->getDocument(documentId);
    QCOMPARE(document.value("title").toString(), QStringLiteral("Nauja_sutartis.v2"));
    QCOMPARE(document.value("original_name").toString(), QStringLiteral("Nauja_sutartis.v2.pdf"));
    QCOMPARE(document.value("current_version").toObject().value("path").toString(),
             fixture.pathIn(QStringLiteral("Archyvas/Nauja_sutartis.v2.pdf")));
}

// markUploaded gives the document server id "srv-1", which is why its missing entry reads
// CLOUD_ONLY. restoredFile shows the state without one.
void TestLocalStoreReconcile::missingIsMarkedAgainAndPurged()
{
    StoreFixture fixture;
    g_now = QDateTime(QDate(2025, 3, 1), QTime(9, 15, 2, 431), Qt::UTC);
    LocalStore::setClock(&fakeNow);
    const QString path = fixture.writeInRoot(QStringLiteral("gone.pdf"), "soon gone");
    const QJsonObject imported = first(fixture.store->reconcileLocalRoot(), "imported");
    const QString documentId = imported.value("documentId").toString();
    fixture.store->markUploaded(imported.value("versionId").toString(), {{"id", "srv-1"}});
    QFile::remove(path);

    QJsonObject entry = first(fixture.store->reconcileLocalRoot(), "missing");
    QCOMPARE(entry.value("documentId").toString(), documentId);
    QCOMPARE(entry.value("serverDocumentId").toString(), QStringLiteral("srv-1"));
    QCOMPARE(entry.value("cloudState").toString(), QStringLiteral("CLOUD_ONLY"));
    QCOMPARE(entry.value("missingSince").toString(), QStringLiteral("2025-03-01T09:15:02.431Z"));
    // purgeAfter is missingSince plus 30 days, to the millisecond, written in UTC with a Z suffix.
    QCOMPARE(entry.value("purgeAfter").toString(), QStringLiteral("2025-03-31T09:15:02.431Z"));
    QCOMPARE(entry.value("relativePath").toString(), QStringLiteral("gone.pdf"));
    QCOMPARE(fixture.store->getDocument(documentId).value("status").toString(), QStringLiteral("MISSING"));
    // A MISSING document is not listed without includeHidden.
    QVERIFY(fixture.store->listDocuments({}).isEmpty());

    g_now = g_now.addDays(10);   // marked again: the clock of retention restarts
    QJsonObject summary = fixture.store->reconcileLocalRoot();
    QCOMPARE(summary.value("purged").toInt(), 0);
    // Ten days on, purgeAfter is 30 days from the new time, 10 days past the first purgeAfter.
    QCOMPARE(first(summary, "missing").value("purgeAfter").toString(), QStringLiteral("2025-04-10T09:15:02.431Z"));

    // Every pass marks it again, so only a pass at or after that time purges it.
    g_now = QDateTime(QDate(2025, 4, 10), QTime(9, 15, 2, 431), Qt::UTC);
    summary = fixture.store->reconcileLocalRoot();
    // Once purged, the document is no longer reported as missing.
    QCOMPARE(summary.value("purged").toInt(), 1);
    QCOMPARE(count(summary, "missing"), 0);
    QVERIFY(fixture.store->getDocument(documentId).isEmpty());
    QVERIFY(!fixture.store->getVersion(imported.value("versionId").toString()));   // cascaded
}

// The file is moved to the temporary folder outside the root and back again. With no server id,
// its missing state is LOCAL_MISSING.
void TestLocalStoreReconcile::restoredFile()
{
    StoreFixture fixture;
    const QString path = fixture.writeInRoot(QStringLiteral("back.pdf"), "comes back");
    const QString documentId = first(fixture.store->reconcileLocalRoot(), "imported").value("documentId").toString();
    const QString away = fixture.temp.filePath(QStringLiteral("away.pdf"));
    QVERIFY(QFile::rename(path, away));
    QJsonObject missing = first(fixture.store->reconcileLocalRoot(), "missing");
    QCOMPARE(missing.value("cloudState").toString(), QStringLiteral("LOCAL_MISSING"));
    QCOMPARE(missing.value("serverDocumentId").toString(), QString());

    QVERIFY(QFile::rename(away, path));
    const QJsonObject summary = fixture.store->reconcileLocalRoot();
    QCOMPARE(count(summary, "restored"), 1);
    QCOMPARE(first(summary, "restored").value("documentId").toString(), documentId);
    const QJsonObject document = fixture.store->getDocument(documentId);
    // After the restore, all three states are back to the values of a purely local document, and
    // purge_after is gone from the document object.
    QCOMPARE(document.value("status").toString(), QStringLiteral("LOCAL"));
    QCOMPARE(document.value("local_state").toString(), QStringLiteral("LOCAL_ONLY"));
    QCOMPARE(document.value("cloud_state").toString(), QStringLiteral("LOCAL"));
    QVERIFY(!document.contains("purge_after"));
    QCOMPARE(fixture.store->listDocuments({}).size(), 1);
}

void TestLocalStoreReconcile::currentVersionOfAnotherDocumentIsFollowed()
{
    // A document whose current version is filed under another document still takes part in
    // the missing pass through that version's file.
    StoreFixture fixture;
    const QString path = fixture.writeInRoot(QStringLiteral("shared.pdf"), "shared content");
    const QJsonObject owner = first(fixture.store->reconcileLocalRoot(), "imported");
    const QJsonObject other = fixture.store->createServerGeneratedDocument(QStringLiteral("Kitas"), QStringLiteral("srv-9"));
    // Written straight to the database: the other document's current version becomes the owner's
    // version.
    rawSql(QStringLiteral("UPDATE local_documents SET current_version_id = ? WHERE id = ?"),
           {owner.value("versionId").toString(), other.value("id").toString()});
    // While the shared file exists, neither document is missing.
    QCOMPARE(count(fixture.store->reconcileLocalRoot(), "missing"), 0);

    QVERIFY(QFile::remove(path));
    const QJsonObject summary = fixture.store->reconcileLocalRoot();
    QStringList missingIds;
    for (const QJsonValue &entry : summary.value("missing").toArray())
        missingIds << entry.toObject().value("documentId").toString();
    missingIds.sort();
    QStringList expected{owner.value("documentId").toString(), other.value("id").toString()};
    expected.sort();
    QCOMPARE(missingIds, expected);
    // The other document has server id "srv-9", so it goes CLOUD_ONLY even though its version
    // belongs to the owner.
    QCOMPARE(fixture.store->getDocument(other.value("id").toString()).value("cloud_state").toString(),
             QStringLiteral("CLOUD_ONLY"));
}

// Each row gives a file that the scan must skip and a catalogued path in an excluded place whose
// file never existed. That path must not be reported missing. The rows check matching without
// regard to case, at any depth, and ignoring spaces around the deleted folder's name.
void TestLocalStoreReconcile::exclusions_data()
{
    QTest::addColumn<QString>("relativePath");    // a file on disk
    QTest::addColumn<QString>("catalogued");      // a catalogued document whose file is gone
    QTest::newRow("signed output") << QStringLiteral("Pasirasyta/x.pdf") << QStringLiteral("Pasirasyta/old.pdf");
    QTest::newRow("signed output, Lithuanian spelling") << QStringLiteral("Pasirašyta/x.pdf") << QStringLiteral("pasirašyta/o.pdf");
    QTest::newRow("deleted folder by its configured name") << QStringLiteral("Siuksles/x.pdf") << QStringLiteral("siuksles/o.pdf");
    QTest::newRow("tmp anywhere") << QStringLiteral("a/tmp/x.pdf") << QStringLiteral("b/Tmp/o.pdf");
    QTest::newRow("temp") << QStringLiteral("TEMP/x.pdf") << QStringLiteral("temp/o.pdf");
    QTest::newRow("cache") << QStringLiteral("b/cache/x.pdf") << QStringLiteral("cache/o.pdf");
    QTest::newRow("previews") << QStringLiteral("previews/x.pdf") << QStringLiteral("previews/o.pdf");
    QTest::newRow("preview-cache") << QStringLiteral("preview-cache/x.pdf") << QStringLiteral("preview-cache/o.pdf");
    QTest::newRow("Office lock file") << QStringLiteral("~$x.docx") << QStringLiteral("~$old.docx");
    QTest::newRow("download in progress") << QStringLiteral("x.pdf.crdownload") << QStringLiteral("o.pdf.crdownload");
    QTest::newRow("partial download") << QStringLiteral("d/x.pdf.partial") << QStringLiteral("o.pdf.partial");
    QTest::newRow("download ending in capitals") << QStringLiteral("x.pdf.CRDOWNLOAD") << QStringLiteral("o.pdf.Partial");
    QTest::newRow("deleted folder in capitals") << QStringLiteral("SIUKSLES/x.pdf") << QStringLiteral(" Siuksles /o.pdf");
}

void TestLocalStoreReconcile::exclusions()
{
    QFETCH(QString, relativePath);
    QFETCH(QString, catalogued);
    StoreFixture fixture;
    // Makes Siuksles the deleted-files folder, so that name is excluded like the built-in ones.
    fixture.state->setLocalDeleteSettings({{"deletedFolderName", "Siuksles"}});
    fixture.writeInRoot(relativePath, "excluded");
    ImportRecord record;
    record.path = fixture.pathIn(catalogued);
    record.relativePath = catalogued;
    record.sha256 = QStringLiteral("00");
    record.size = 1;
    record.mimeType = QStringLiteral("application/pdf");
    // Catalogues a document whose file never exists, so only the exclusion can keep it out of the
    // missing list.
    fixture.store->insertImportedDocument(record);
    const QJsonObject summary = fixture.store->reconcileLocalRoot();
    QCOMPARE(count(summary, "imported"), 0);
    QCOMPARE(count(summary, "missing"), 0);
    // Exactly one skip, the file on disk. The excluded catalogued path is not counted as skipped.
    QCOMPARE(summary.value("skippedTemp").toInt(), 1);
    QCOMPARE(summary.value("skippedPlaceholders").toInt(), 0);
}

// One link points to a folder outside the root, one to a file outside it, and loop/back-to-root is
// a cycle. Only loop/real.pdf is imported, no error is raised, and none of these entries count as
// skipped.
void TestLocalStoreReconcile::symbolicLinksAreNeitherListedNorFollowed()
{
    StoreFixture fixture;
    const QString outside = fixture.temp.filePath(QStringLiteral("outside"));
    StoreFixture::writeFile(outside + QStringLiteral("/secret.pdf"), "outside the root");
    QVERIFY(QFile::link(outside, fixture.pathIn(QStringLiteral("linked-folder"))));
    QVERIFY(QFile::link(outside + QStringLiteral("/secret.pdf"), fixture.pathIn(QStringLiteral("linked.pdf"))));
    QDir().mkpath(fixture.pathIn(QStringLiteral("loop")));
    QVERIFY(QFile::link(fixture.root, fixture.pathIn(QStringLiteral("loop/back-to-root"))));
    fixture.writeInRoot(QStringLiteral("loop/real.pdf"), "real");
    // Neither a hidden folder nor a pipe is listed (hashing a pipe would wait for a writer).
    fixture.writeInRoot(QStringLiteral(".hidden-folder/inside.pdf"), "hidden");
    // mkfifo creates a named pipe with owner read and write only.
    QVERIFY(::mkfifo(QFile::encodeName(fixture.pathIn(QStringLiteral("pipe.pdf"))).constData(), 0600) == 0);

    const QJsonObject summary = fixture.store->reconcileLocalRoot();
    QCOMPARE(count(summary, "imported"), 1);
    QCOMPARE(summary.value("skippedTemp").toInt(), 0);
    QCOMPARE(first(summary, "imported").value("relativePath").toString(), QStringLiteral("loop/real.pdf"));
    QCOMPARE(count(summary, "errors"), 0);
    QCOMPARE(fixture.store->scannedDirectories().size(), 2);   // the root and loop/
}

// Empty, oversized and .exe files are each counted as skipped and none is imported. 52428801 is
// one byte more than 50 × 1048576.
void TestLocalStoreReconcile::emptyAndOversizedFilesSkipped()
{
    StoreFixture fixture;
    fixture.writeInRoot(QStringLiteral("empty.pdf"), QByteArray());
    QFile big(fixture.writeInRoot(QStringLiteral("big.pdf"), "%PDF"));
    QVERIFY(big.resize(52428801));
    fixture.writeInRoot(QStringLiteral("notes.exe"), "not a document");
    fixture.writeInRoot(QStringLiteral(".hidden.pdf"), "hidden");
    const QJsonObject summary = fixture.store->reconcileLocalRoot();
    QCOMPARE(count(summary, "imported"), 0);
    QCOMPARE(summary.value("skippedTemp").toInt(), 3);   // hidden entries are not even listed
}

// The root folder itself is deleted. Every catalogued document becomes missing, one error names
// the root, and the summary still reports the root.
void TestLocalStoreReconcile::missingRootMarksEverythingMissing()
{
    StoreFixture fixture;
    fixture.writeInRoot(QStringLiteral("a.pdf"), "a");
    fixture.writeInRoot(QStringLiteral("s/b.pdf"), "b");
    QCOMPARE(count(fixture.store->reconcileLocalRoot(), "imported"), 2);
    QVERIFY(QDir(fixture.root).removeRecursively());

    const QJsonObject summary = fixture.store->reconcileLocalRoot();
    QCOMPARE(count(summary, "missing"), 2);
    const QJsonObject error = first(summary, "errors");
    QCOMPARE(error.value("message").toString(), QStringLiteral("Local root does not exist"));
    QCOMPARE(error.value("path").toString(), fixture.root);
    QCOMPARE(summary.value("root").toString(), fixture.root);
}

// Builds 65 nested "d" folders. The file in the 64th is imported. The 65th folder, the one the
// loop leaves in folder, gives the single depth error and is not entered.
void TestLocalStoreReconcile::depthLimit()
{
    StoreFixture fixture;
    QString folder = fixture.root;
    for (int depth = 1; depth <= 65; ++depth) {
        folder += QStringLiteral("/d");
        if (depth == 64)
            StoreFixture::writeFile(folder + QStringLiteral("/deepest-listed.pdf"), "64");
    }
    StoreFixture::writeFile(folder + QStringLiteral("/too-deep.pdf"), "65");

    const QJsonObject summary = fixture.store->reconcileLocalRoot();
    QCOMPARE(count(summary, "imported"), 1);
    QVERIFY(first(summary, "imported").value("relativePath").toString().endsWith(QLatin1String("/deepest-listed.pdf")));
    QCOMPARE(count(summary, "errors"), 1);
    QCOMPARE(first(summary, "errors").value("message").toString(), QStringLiteral("Maximum scan depth exceeded"));
    QCOMPARE(first(summary, "errors").value("path").toString(), folder);
}

// fileBytesRead is a counter for the whole process, so each check reads its difference. A new
// LocalStore on the same state reads no content while every file's size and time match the cache.
void TestLocalStoreReconcile::rescanReadsNoContent()
{
    StoreFixture fixture;
    for (int i = 0; i < 5; ++i)
        fixture.writeInRoot(QStringLiteral("f/%1.pdf").arg(i), QByteArray(1000 + i, 'x'));
    fixture.store->reconcileLocalRoot();

    quint64 before = orvane::Sha2Digest::fileBytesRead();
    LocalStore fresh(fixture.state.get());   // the cache lives in the database, not the instance
    fresh.reconcileLocalRoot();
    QCOMPARE(orvane::Sha2Digest::fileBytesRead() - before, quint64(0));

    QFile touched(fixture.pathIn(QStringLiteral("f/3.pdf")));
    QVERIFY(touched.open(QIODevice::ReadWrite));
    // An hour-old modification time no longer matches the cache, so only f/3.pdf, 1000 + 3 bytes,
    // is read again.
    QVERIFY(touched.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
    touched.close();
    before = orvane::Sha2Digest::fileBytesRead();
    fresh.reconcileLocalRoot();
    QCOMPARE(orvane::Sha2Digest::fileBytesRead() - before, quint64(1003));

    // A cached value that is not a hash as the scan writes it is not trusted.
    rawSql(QStringLiteral("UPDATE local_file_hash_cache SET sha256 = upper(sha256) WHERE path LIKE '%/f/1.pdf'"));
    before = orvane::Sha2Digest::fileBytesRead();
    fresh.reconcileLocalRoot();
    QCOMPARE(orvane::Sha2Digest::fileBytesRead() - before, quint64(1001));

    // The cache forgets files that are gone.
    QCOMPARE(rawSql(QStringLiteral("SELECT COUNT(*) FROM local_file_hash_cache")).toInt(), 5);
    QVERIFY(QFile::remove(fixture.pathIn(QStringLiteral("f/0.pdf"))));
    fresh.reconcileLocalRoot();
    QCOMPARE(rawSql(QStringLiteral("SELECT COUNT(*) FROM local_file_hash_cache")).toInt(), 4);
}

void TestLocalStoreReconcile::watcherResult()
{
    StoreFixture fixture;
    fixture.writeInRoot(QStringLiteral("a/b/c.pdf"), "c");
    QSignalSpy reconciled(fixture.store.get(), &LocalStore::localRootReconciled);
    const QJsonObject result = fixture.store->reconcileForWatcher();
    QVERIFY(result.value("ok").toBool());
    QCOMPARE(result.value("root").toString(), fixture.root);
    QCOMPARE(result.value("summary").toObject().value("root").toString(), fixture.root);
    QStringList folders;
    for (const QJsonValue &value : result.value("watchDirectories").toArray())
        folders << QDir(fixture.root).relativeFilePath(value.toString());
    folders.sort();
    QCOMPARE(folders, QStringList({".", "a", "a/b"}));
    QCOMPARE(reconciled.size(), 1);
    QCOMPARE(reconciled.at(0).at(0).toJsonObject(), result.value("summary").toObject());

    // An unreadable file ends the reconcile; the worker reports it as its error.
    const QString locked = fixture.writeInRoot(QStringLiteral("locked.pdf"), "locked");
    // Removes every permission. The skip below covers a process, such as one run as root, that can
    // read the file anyway.
    QFile::setPermissions(locked, QFileDevice::Permissions());
    if (QFile(locked).open(QIODevice::ReadOnly))
        QSKIP("running with permissions that read any file");
    const QJsonObject failed = fixture.store->reconcileForWatcher();
    QCOMPARE(failed.value("ok").toBool(true), false);
    QCOMPARE(failed.value("error").toString(), QStringLiteral("ORVANE_SIGN_LOCAL_FILE_READ_FAILED"));
}

void TestLocalStoreReconcile::rootReachedThroughALinkIsReportedAsConfigured()
{
    // The page compares `root` with the folder it set; the checks still use the resolved path.
    StoreFixture fixture;
    // A link to the real root is set as the local root. The files written through fixture.pathIn
    // land in the same folder.
    const QString alias = fixture.temp.filePath(QStringLiteral("alias"));
    QVERIFY(QFile::link(fixture.root, alias));
    fixture.state->setLocalRoot(alias);
    fixture.writeInRoot(QStringLiteral("a.pdf"), "a");
    const QJsonObject summary = fixture.store->reconcileLocalRoot();
    QCOMPARE(summary.value("root").toString(), alias);
    QCOMPARE(fixture.documentCount(), 1);
    // The content is base64 of "b". The extracted file appears in the real root, while the reply
    // still reports the alias.
    const QJsonObject extracted = fixture.store->extractAdocFiles(
        {{"files", QJsonArray{QJsonObject{{"filename", "b.pdf"}, {"content_b64", QString::fromLatin1(QByteArray("b").toBase64())}}}}});
    QCOMPARE(extracted.value("root").toString(), alias);
    QVERIFY(QFileInfo::exists(fixture.pathIn(QStringLiteral("b.pdf"))));
}

// The trigger refuses a version insert once local_versions holds accepted rows. With 300 files,
// 290 lets earlier batches commit before the failure.
void TestLocalStoreReconcile::failingWriteKeepsEarlierChanges_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("accepted");   // version inserts the database takes before refusing
    QTest::newRow("within one batch") << 3 << 2;
    QTest::newRow("past a batch boundary") << 300 << 290;
}

void TestLocalStoreReconcile::failingWriteKeepsEarlierChanges()
{
    QFETCH(int, files);
    QFETCH(int, accepted);
    StoreFixture fixture;
    // The files are spread over seven folders, so a pass walks several directories.
    for (int i = 0; i < files; ++i)
        fixture.writeInRoot(QStringLiteral("d%1/%2.pdf").arg(i % 7).arg(i), QByteArray::number(i));
    // The trigger needs local_versions to exist. This call makes the store create its schema
    // first.
    fixture.store->listDocuments({});   // creates the schema for the trigger
    rawSql(QStringLiteral("CREATE TRIGGER refuse_versions BEFORE INSERT ON local_versions "
                          "WHEN (SELECT COUNT(*) FROM local_versions) >= %1 "
                          "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
               .arg(accepted));

    QString caught;
    try {
        // The refusal comes back as a C++ exception, and its text carries the RAISE message.
        fixture.store->reconcileLocalRoot();
    } catch (const std::exception &error) {
        caught = QString::fromUtf8(error.what());
    }
    QVERIFY2(caught.contains(QLatin1String("refused by the test")), qPrintable(caught));
    // Another connection sees every change made before the failure, and no document
    // without its version: the refused import left nothing behind. Each file's hash is
    // cached just before its row is written, the refused file's included.
    QCOMPARE(rawSql(QStringLiteral("SELECT COUNT(*) FROM local_file_hash_cache")).toInt(), accepted + 1);
    QCOMPARE(rawSql(QStringLiteral("SELECT COUNT(*) FROM local_versions")).toInt(), accepted);
    QCOMPARE(rawSql(QStringLiteral("SELECT COUNT(*) FROM local_documents")).toInt(), accepted);

    // The store's connection holds no transaction: another writer gets through at once
    // and the next pass finishes the work.
    rawSql(QStringLiteral("DROP TRIGGER refuse_versions"));
    // The next pass imports only what is left: 300 − 290 = 10, or 3 − 2 = 1.
    QCOMPARE(count(fixture.store->reconcileLocalRoot(), "imported"), files - accepted);
    QCOMPARE(fixture.documentCount(), files);
}

// The slot runs during the emit and reads over another connection. Seeing all 4 rows shows the
// signal comes only after the import is committed.
void TestLocalStoreReconcile::signalFollowsTheCommit()
{
    StoreFixture fixture;
    for (int i = 0; i < 4; ++i)
        fixture.writeInRoot(QStringLiteral("%1.pdf").arg(i), QByteArray::number(i));
    int seenByOthers = -1;
    connect(fixture.store.get(), &LocalStore::localRootReconciled, this, [&] {
        seenByOthers = rawSql(QStringLiteral("SELECT COUNT(*) FROM local_documents")).toInt();
    });
    fixture.store->reconcileLocalRoot();
    QCOMPARE(seenByOthers, 4);
}


// 60 files of over 20000 bytes in five folders, plus an unreadable file in d2. The pass raises the
// read-failure error, and some files before it may already be done.
void TestLocalStoreReconcile::unreadableFileEndsThePass()
{
    StoreFixture fixture;
    const int files = 60;
    for (int i = 0; i < files; ++i)
        fixture.writeInRoot(QStringLiteral("d%1/%2.pdf").arg(i % 5).arg(i), QByteArray(20000 + i, char('a' + i % 26)));
    const QString locked = fixture.writeInRoot(QStringLiteral("d2/locked.pdf"), "locked");
    QFile::setPermissions(locked, QFileDevice::Permissions());
    if (QFile(locked).open(QIODevice::ReadOnly))
        QSKIP("running with permissions that read any file");

    EXPECT_STORE_ERROR(fixture.store->reconcileLocalRoot(), "ORVANE_SIGN_LOCAL_FILE_READ_FAILED");
    // No hashing goes on once the pass has given up.
    const quint64 readAtReturn = orvane::Sha2Digest::fileBytesRead();
    // Waits for any hashing task left in the global pool. If one were still running, the counter
    // would move after the pass returned.
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(orvane::Sha2Digest::fileBytesRead(), readAtReturn);
    // The files before the unreadable one are hashed, cached and imported, and committed.
    const int done = rawSql(QStringLiteral("SELECT COUNT(*) FROM local_documents")).toInt();
    QCOMPARE(rawSql(QStringLiteral("SELECT COUNT(*) FROM local_file_hash_cache")).toInt(), done);
    // The bound is not exact: how many files finish before the unreadable one depends on the order
    // of work.
    QVERIFY(done <= files);

    QVERIFY(QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QJsonObject summary = fixture.store->reconcileLocalRoot();
    // The locked file is now readable, so this pass imports it together with every file the failed
    // pass did not finish.
    QCOMPARE(count(summary, "imported"), files + 1 - done);
    for (const QJsonValue &entry : summary.value("imported").toArray()) {
        const QString path = fixture.pathIn(entry.toObject().value("relativePath").toString());
        QCOMPARE(entry.toObject().value("sha256").toString(), LocalStore::hashFileAt(path));
    }
    // Catalogue and cache agree on every file's hash.
    QCOMPARE(rawSql(QStringLiteral("SELECT COUNT(*) FROM local_versions v JOIN local_file_hash_cache c "
                                   "ON c.path = v.path AND c.sha256 = v.sha256")).toInt(),
             files + 1);
}

// A hash that takes its time, as a file on a slow USB stick or network folder would.
QString slowHash(const QString &path)
{
    // Sleeps 700 ms, then hashes the path's bytes instead of the file's content. No file is read,
    // and distinct paths still get distinct values.
    QThread::msleep(700);
    const QByteArray bytes = path.toUtf8();
    return QString::fromStdString(
        orvane::Sha2Digest::hexOf(orvane::Sha2Algorithm::Sha256, bytes.constData(), std::size_t(bytes.size())));
}

// The pass runs on its own thread with its own AppState and LocalStore, which the final count of 4
// shows reach the fixture's database. Each hash takes 700 ms. An insert here taking 400 ms or more
// means a write waited while a hash ran.
void TestLocalStoreReconcile::slowFileNeverHoldsTheWriteLock()
{
    StoreFixture fixture;
    for (int i = 0; i < 4; ++i)
        fixture.writeInRoot(QStringLiteral("f%1.pdf").arg(i), QByteArray::number(i));
    // A table used only by this probe, so its inserts touch no store table.
    rawSql(QStringLiteral("CREATE TABLE IF NOT EXISTS writer_probe (x INTEGER)"));
    LocalStore::setFileHasherForTesting(slowHash);
    std::unique_ptr<QThread> pass(QThread::create([] {
        AppState state;
        LocalStore store(&state);
        store.reconcileLocalRoot();
    }));
    pass->start();
    // Another connection writes all along; no write may wait for a file's hash.
    qint64 longest = 0;
    while (!pass->isFinished()) {
        QElapsedTimer clock;
        clock.start();
        rawSql(QStringLiteral("INSERT INTO writer_probe VALUES (1)"));
        longest = std::max(longest, clock.elapsed());
        QThread::msleep(10);
    }
    pass->wait();
    // Removed before the checks, so a failing QVERIFY cannot leave the slow hasher in place for
    // later tests.
    LocalStore::setFileHasherForTesting(nullptr);
    QVERIFY2(longest < 400, qPrintable(QStringLiteral("a write waited %1 ms").arg(longest)));
    QCOMPARE(fixture.documentCount(), 4);
}

// Two reconciles and an import of the first 20 files run at once, each through its own store. With
// a 15 ms hash they overlap. The end state is one document and one version path for each of the 60
// files.
void TestLocalStoreReconcile::overlappingPassesAndImportsInsertEachFileOnce()
{
    StoreFixture fixture;
    QStringList paths;
    for (int i = 0; i < 60; ++i)
        paths << fixture.writeInRoot(QStringLiteral("n/%1.txt").arg(i), QByteArray::number(i));
    // Hashing that takes a while keeps the passes running side by side.
    LocalStore::setFileHasherForTesting([](const QString &path) {
        QThread::msleep(15);
        const QByteArray bytes = path.toUtf8();
        return QString::fromStdString(
            orvane::Sha2Digest::hexOf(orvane::Sha2Algorithm::Sha256, bytes.constData(), std::size_t(bytes.size())));
    });
    // Returns an unstarted thread that builds its own AppState and LocalStore and runs work with
    // them. work is copied into the thread's lambda.
    auto worker = [](const std::function<void(LocalStore &)> &work) {
        return QThread::create([work] {
            AppState state;
            LocalStore store(&state);
            work(store);
        });
    };
    std::unique_ptr<QThread> first(worker([](LocalStore &store) { store.reconcileLocalRoot(); }));
    std::unique_ptr<QThread> second(worker([](LocalStore &store) { store.reconcileLocalRoot(); }));
    std::unique_ptr<QThread> import(worker([paths](LocalStore &store) { store.importFiles(paths.mid(0, 20)); }));
    first->start();
    second->start();
    import->start();
    // Each thread may take up to 60 s. Once one wait fails, the rest are not waited on.
    const bool finished = first->wait(60000) && second->wait(60000) && import->wait(60000);
    // Cleared before the checks, so a failure cannot leave the delaying hasher installed.
    LocalStore::setFileHasherForTesting(nullptr);
    QVERIFY(finished);
    QCOMPARE(fixture.documentCount(), 60);
    QCOMPARE(rawSql(QStringLiteral("SELECT COUNT(DISTINCT path) FROM local_versions")).toInt(), 60);
}

// Runs the tests under a QCoreApplication. The moc include is needed because the Q_OBJECT class is
// defined in this .cpp.
QTEST_GUILESS_MAIN(TestLocalStoreReconcile)
#include "test_localstore_reconcile.moc"
