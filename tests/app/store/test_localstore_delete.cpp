// Local delete by the delete settings, ADOC extraction, and names and paths from outside
// that must stay inside the local root.
#include "storefixture.h"

#include "store/localpathrules.h"
#include "sha2digest.h"

#include <QtTest>

#include <QDirIterator>

namespace {

// Every test function installs this clock in init, so the month folder under the deleted folder is
// always the one the expected paths name.
QDateTime fixedNow() { return QDateTime(QDate(2025, 3, 15), QTime(12, 0), Qt::UTC); }

QString sha256Of(const QByteArray &bytes)
{
    // Lower-case hex, as the store is expected to report it; the "upper-case sha256 that matches"
    // row upper-cases it to check that the comparison ignores case.
    return QString::fromStdString(orvane::Sha2Digest::hexOf(orvane::Sha2Algorithm::Sha256, bytes.constData(), bytes.size()));
}

// Builds one file entry for the extraction request: the content is Base64-encoded, and the
// optional keys are added only when given.
QJsonObject entry(const QByteArray &content, const QString &filename = QString(), const QString &sha256 = QString())
{
    QJsonObject object{{"content_b64", QString::fromLatin1(content.toBase64())}};
    // The test is isNull, not isEmpty, so an empty but non-null filename is still sent as a key,
    // while the default QString() leaves the key out.
    if (!filename.isNull())
        object.insert("filename", filename);
    // An empty hash leaves the key out, so the store has nothing to check the content against.
    if (!sha256.isEmpty())
        object.insert("sha256", sha256);
    return object;
}

// Every file below `folder` except those below `skip`, with its size.
QStringList filesOutside(const QString &folder, const QString &skip)
{
    QStringList files;
    // Hidden and system files are listed too, so a dot-file or any other file written outside the
    // root cannot slip past the before-and-after comparison.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The trailing slash keeps a sibling such as "root2" from being skipped just because it
        // shares the root's prefix.
        if (!path.startsWith(skip + QLatin1Char('/')))
            files << path + QLatin1Char(':') + QString::number(QFileInfo(path).size());
    }
    // Sorting makes two snapshots comparable whatever order the iterator walks in; the size suffix
    // also catches a file that was rewritten in place.
    files.sort();
    return files;
}

}  // namespace

class TestLocalStoreDelete : public QObject
{
    Q_OBJECT
private slots:
    // The clock is set before each test function, so the store stamps every move with the same
    // month.
    void init() { LocalStore::setClock(&fixedNow); }
    // Clearing it after each function keeps the fixed clock from leaking past this test.
    void cleanup() { LocalStore::setClock(nullptr); }
    void deleteSettings_data();
    void deleteSettings();
    void pathsDifferingInCaseAreTwoFiles();
    void linkedStoreFoldersRefuseWrites_data();
    void linkedStoreFoldersRefuseWrites();
    void importJudgesTheRealPath();
    void linkedFileOutsideIsNoLocalArtifact();
    void longSubFolderNameCut();
    void unknownDocument();
    void extract_data();
    void extract();
    void extractWritesInOrderAndKeepsEarlierFiles();
    void hostileNames_data();
    void hostileNames();
    void hostilePaths_data();
    void hostilePaths();
};

void TestLocalStoreDelete::deleteSettings_data()
{
    QTest::addColumn<QJsonObject>("settings");
    QTest::addColumn<bool>("clash");            // a file already waits at the target name
    QTest::addColumn<QString>("movedTo");       // relative path of the moved file, empty when none
    QTest::addColumn<bool>("sourceStays");
    // Each row gives the delete settings, whether a file already sits at the move target, where
    // the file should end up, and whether the source stays put.
    QTest::newRow("keep local files") << QJsonObject{{"deletedFileAction", "keep_local_files"}} << false << QString() << true;
    QTest::newRow("delete permanently") << QJsonObject{{"deletedFileAction", "delete_permanently"}} << false << QString()
                                        << false;
    // An empty settings object stands for the defaults: move into the deleted folder, with a month
    // level and the source's sub-folders kept below it.
    QTest::newRow("move, by month") << QJsonObject() << false
                                    << QStringLiteral("Istrinta/2025-03/Sutartys/2024/Sutartis.pdf") << false;
    QTest::newRow("move, no month level") << QJsonObject{{"groupDeletedByMonth", false}} << false
                                          << QStringLiteral("Istrinta/Sutartys/2024/Sutartis.pdf") << false;
    // When the target name is taken, the moved file gets the "_2" suffix and the older file at the
    // target is left alone.
    QTest::newRow("move, name taken") << QJsonObject() << true
                                      << QStringLiteral("Istrinta/2025-03/Sutartys/2024/Sutartis_2.pdf") << false;
    QTest::newRow("move, own folder name") << QJsonObject{{"deletedFolderName", "Siuksles"}} << false
                                           << QStringLiteral("Siuksles/2025-03/Sutartys/2024/Sutartis.pdf") << false;
}

void TestLocalStoreDelete::deleteSettings()
{
    QFETCH(QJsonObject, settings);
    QFETCH(bool, clash);
    QFETCH(QString, movedTo);
    QFETCH(bool, sourceStays);
    StoreFixture fixture;
    // The settings are set before the import, so the delete reads them from the state.
    fixture.state->setLocalDeleteSettings(settings);
    const QString source = fixture.writeInRoot(QStringLiteral("Sutartys/2024/Sutartis.pdf"), "contract");
    const QJsonObject imported = fixture.store->importFile(source);
    const QString documentId = imported.value("documentId").toString();
    // A second version whose file is already gone is no error.
    VersionRecord gone;
    gone.id = QStringLiteral("gone");
    gone.documentId = documentId;
    // This version's path is never written, so the delete has to get past a missing file without
    // failing.
    gone.path = fixture.pathIn("Sutartys/gone.pdf");
    gone.relativePath = QStringLiteral("Sutartys/gone.pdf");
    gone.sha256 = QStringLiteral("00");
    gone.sizeBytes = 1;
    fixture.store->upsertVersion(gone);
    // A job tied to the document must also be gone after the delete, as the listJobs check below
    // shows.
    fixture.store->createJob({{"documentId", documentId}, {"type", "sign"}});
    if (clash)
        fixture.writeInRoot(QStringLiteral("Istrinta/2025-03/Sutartys/2024/Sutartis.pdf"), "an older one");

    const QJsonObject result = fixture.store->deleteLocalDocument(documentId);
    QCOMPARE(result.value("deleted").toBool(), true);
    QCOMPARE(result.value("documentId").toString(), documentId);
    QVERIFY(fixture.store->getDocument(documentId).isEmpty());
    QCOMPARE(fixture.store->listVersions(documentId).size(), 0);
    QCOMPARE(fixture.store->listJobs(documentId).size(), 0);
    // Only "keep local files" leaves the source; every other row either moves it or deletes it.
    QCOMPARE(QFileInfo::exists(source), sourceStays);
    if (!movedTo.isEmpty()) {
        QFile moved(fixture.pathIn(movedTo));
        QVERIFY2(moved.open(QIODevice::ReadOnly), qPrintable(movedTo));
        QCOMPARE(moved.readAll(), QByteArray("contract"));
    }
    // The moved file is in the deleted folder, which the scan never looks into.
    const QJsonObject summary = fixture.store->reconcileLocalRoot();
    // After the delete, a kept source has no record any more, so the scan imports it again (one
    // document); a moved file is not picked up.
    QCOMPARE(summary.value("imported").toArray().size(), sourceStays ? 1 : 0);
}

void TestLocalStoreDelete::pathsDifferingInCaseAreTwoFiles()
{
    StoreFixture fixture;
    // The two names differ only in case; the test expects them to be two separate files with
    // distinct contents.
    const QString lower = fixture.writeInRoot(QStringLiteral("x.pdf"), "lower");
    const QString upper = fixture.writeInRoot(QStringLiteral("X.PDF"), "upper");
    const QString documentId = fixture.store->importFile(lower).value("documentId").toString();
    VersionRecord second;
    second.id = QStringLiteral("v2");
    second.documentId = documentId;
    second.path = upper;
    second.relativePath = QStringLiteral("X.PDF");
    second.sha256 = QStringLiteral("00");
    second.sizeBytes = 5;
    // A second version pointing at the upper-case file: deleting the document must move both
    // files, not treat one path as the other.
    fixture.store->upsertVersion(second);
    fixture.store->deleteLocalDocument(documentId);
    // Two paths, two files: both versions' files moved.
    QCOMPARE(QDir(fixture.pathIn(QStringLiteral("Istrinta/2025-03"))).entryList(QDir::Files, QDir::Name),
             (QStringList{"X.PDF", "x.pdf"}));
    QVERIFY(!QFileInfo::exists(upper));
}

void TestLocalStoreDelete::linkedStoreFoldersRefuseWrites_data()
{
    // A store folder that leads out of the root is an escape; one the file system will not
    // make is the operation's own failure.
    QTest::addColumn<QString>("storeFolder");
    // When true, the store folder is a symbolic link to a folder outside the root; when false, it
    // is a plain file, so the folder cannot be made.
    QTest::addColumn<bool>("linkOut");
    QTest::addColumn<QString>("expectedCode");
    QTest::newRow("Originalai leads out (import)") << "Originalai" << true << "ORVANE_SIGN_PATH_OUTSIDE_ROOT";
    QTest::newRow("Istrinta leads out (delete)") << "Istrinta" << true << "ORVANE_SIGN_PATH_OUTSIDE_ROOT";
    QTest::newRow("Originalai is a plain file (import)") << "Originalai" << false << "ORVANE_SIGN_IMPORT_COPY_FAILED";
    QTest::newRow("Istrinta is a plain file (delete)") << "Istrinta" << false
                                                       << "ORVANE_SIGN_LOCAL_MOVE_TO_DELETED_FAILED";
}

void TestLocalStoreDelete::linkedStoreFoldersRefuseWrites()
{
    QFETCH(QString, storeFolder);
    QFETCH(bool, linkOut);
    QFETCH(QString, expectedCode);
    StoreFixture fixture;
    const QString target = fixture.temp.filePath(QStringLiteral("elsewhere"));
    // This target sits beside the root in the temporary folder, so a link to it leads out of the
    // root.
    QVERIFY(QDir().mkpath(target));
    if (linkOut)
        QVERIFY(QFile::link(target, fixture.pathIn(storeFolder)));
    else
        StoreFixture::writeFile(fixture.pathIn(storeFolder), "a file where the folder goes");
    // The "Originalai" rows go through import, which copies an outside file into that folder; the
    // "Istrinta" rows go through delete, which moves into it.
    if (storeFolder == QLatin1String("Originalai")) {
        const QString outside = StoreFixture::writeFile(fixture.temp.filePath(QStringLiteral("drop/a.pdf")), "dropped");
        // The file lives outside the root, so import has to copy it into the store folder; the
        // expected error is raised, and no document is recorded.
        EXPECT_STORE_ERROR(fixture.store->importFile(outside), expectedCode);
        QCOMPARE(fixture.documentCount(), 0);
    } else {
        const QString kept = fixture.writeInRoot(QStringLiteral("keep.pdf"), "the user's file");
        const QString documentId = fixture.store->importFile(kept).value("documentId").toString();
        // The failed move leaves the user's file where it was and keeps the document record.
        EXPECT_STORE_ERROR(fixture.store->deleteLocalDocument(documentId), expectedCode);
        QVERIFY(QFileInfo::exists(kept));
        QCOMPARE(fixture.documentCount(), 1);
    }
    // Nothing was made or moved in the link's target.
    QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TestLocalStoreDelete::importJudgesTheRealPath()
{
    StoreFixture fixture;
    // A folder inside the root that leads out: its file is copied in, and can be deleted.
    const QString outsideFolder = fixture.temp.filePath(QStringLiteral("outside"));
    StoreFixture::writeFile(outsideFolder + QStringLiteral("/x.pdf"), "outside content");
    // "link-out" sits inside the root but leads outside it, so its file counts as outside and is
    // copied rather than taken in place.
    QVERIFY(QFile::link(outsideFolder, fixture.pathIn(QStringLiteral("link-out"))));
    const QJsonObject copied = fixture.store->importFile(fixture.pathIn(QStringLiteral("link-out/x.pdf")));
    // The copy is placed under the "Originalai" store folder instead of being recorded at its
    // linked path.
    QVERIFY(copied.value("relativePath").toString().startsWith(QLatin1String("Originalai/")));
    fixture.store->deleteLocalDocument(copied.value("documentId").toString());
    // Deleting the copied document touches only the copy under the root.
    QVERIFY(QFileInfo::exists(outsideFolder + QStringLiteral("/x.pdf")));   // the original stays where it was

    // A root reached through a link: a file dropped by its real path is the file the scan finds.
    const QString linkedRoot = fixture.temp.filePath(QStringLiteral("root-link"));
    QVERIFY(QFile::link(fixture.root, linkedRoot));
    // From here on, the root is a link to the real root folder.
    fixture.state->setLocalRoot(linkedRoot);
    // writeInRoot uses the fixture's real root, so this file is named by its real path, not by the
    // link path now set as the root.
    const QString real = fixture.writeInRoot(QStringLiteral("Sutartys/s.pdf"), "one file");
    const QJsonObject inPlace = fixture.store->importFile(real);
    // Import resolves the path and finds it inside the linked root, so it keeps the file in place
    // with its path relative to the root.
    QCOMPARE(inPlace.value("relativePath").toString(), QStringLiteral("Sutartys/s.pdf"));
    const QJsonObject summary = fixture.store->reconcileLocalRoot();
    // The scan, walking the linked root, finds the same file already recorded and imports nothing
    // new.
    QCOMPARE(summary.value("imported").toArray().size(), 0);
    QCOMPARE(fixture.documentCount(), 1);
}

void TestLocalStoreDelete::linkedFileOutsideIsNoLocalArtifact()
{
    StoreFixture fixture;
    const QString outside = StoreFixture::writeFile(fixture.temp.filePath(QStringLiteral("elsewhere/s.pdf")), "signed");
    const QString linked = fixture.pathIn(QStringLiteral("Pasirasyta/s.pdf"));
    QDir().mkpath(QFileInfo(linked).absolutePath());
    // The artifact's path lies inside the root, in "Pasirasyta", but the file it names lives
    // outside the root.
    QVERIFY(QFile::link(outside, linked));
    ArtifactRecord record;
    record.artifactId = QStringLiteral("art");
    record.path = linked;
    record.kind = QStringLiteral("SIGNED");
    fixture.store->recordArtifact(record);
    // Status is judged by where the link really leads, so the artifact is not reported as local.
    QVERIFY(!fixture.store->artifactStatus(QStringLiteral("art"), QString(), QString()).isLocal());
}

void TestLocalStoreDelete::longSubFolderNameCut()
{
    StoreFixture fixture;
    // A 100-character sub-folder name; in the moved path it is expected cut to its first 80
    // characters.
    const QString longName = QString(100, QLatin1Char('s'));
    const QString path = fixture.writeInRoot(longName + QStringLiteral("/f.pdf"), "f");
    // With the default settings, removeFile moves the file instead of deleting it, keeping its
    // sub-folder below the month level.
    const QJsonObject result = fixture.store->removeFile(path);
    QCOMPARE(result.value("status").toString(), QStringLiteral("MOVED_TO_DELETED"));
    QCOMPARE(result.value("relativePath").toString(), QStringLiteral("Istrinta/2025-03/") + longName.left(80) + "/f.pdf");
    QVERIFY(QFileInfo::exists(result.value("path").toString()));
    // A second call on the same path finds nothing there and reports "MISSING" rather than
    // failing.
    QCOMPARE(fixture.store->removeFile(path).value("status").toString(), QStringLiteral("MISSING"));
}

void TestLocalStoreDelete::unknownDocument()
{
    StoreFixture fixture;
    EXPECT_STORE_ERROR(fixture.store->deleteLocalDocument(QStringLiteral("nope")), "ORVANE_SIGN_LOCAL_DOCUMENT_NOT_FOUND");
}

void TestLocalStoreDelete::extract_data()
{
    QTest::addColumn<QJsonArray>("files");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("written");
    // Every entry here is treated as a PDF; the extract test checks the reported mimeType for each
    // file written.
    const QByteArray pdf("%PDF-1.7 signed");
    QTest::newRow("no filename: dokumentas.pdf, then dokumentas_2.pdf")
        << QJsonArray{entry(pdf), entry(pdf + "2")} << QString() << QStringList{"dokumentas.pdf", "dokumentas_2.pdf"};
    QTest::newRow("upper-case sha256 that matches") << QJsonArray{entry(pdf, "a.pdf", sha256Of(pdf).toUpper())}
                                                    << QString() << QStringList{"a.pdf"};
    QTest::newRow("sha256 that differs") << QJsonArray{entry(pdf, "a.pdf", sha256Of("other"))}
                                         << QStringLiteral("ORVANE_SIGN_ADOC_EXTRACT_HASH_MISMATCH") << QStringList{};
    // Names are cut by whole characters and to what the file system can hold, and keep their
    // extension (the cut comes out of the name before it).
    QTest::newRow("200 two-byte letters") << QJsonArray{entry(pdf, QString(200, QChar(0x0105)) + ".pdf")} << QString()
                                          << QStringList{QString(118, QChar(0x0105)) + ".pdf"};
    // Four UTF-8 bytes give one code point above U+FFFF, which takes two UTF-16 units.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x93\x84");   // a surrogate pair in UTF-16
    // The plain "very long" row shows a cut to 176 units plus ".pdf"; here 175 'a's leave room for
    // only half the pair, so the whole emoji goes, and with it "xyz".
    QTest::newRow("cut between a surrogate pair")
        << QJsonArray{entry(pdf, QString(175, QLatin1Char('a')) + emoji + "xyz.pdf")} << QString()
        << QStringList{QString(175, QLatin1Char('a')) + ".pdf"};
    QTest::newRow("empty content") << QJsonArray{entry(QByteArray(), "e.pdf")}
                                   << QStringLiteral("ORVANE_SIGN_ADOC_EXTRACT_EMPTY_FILE") << QStringList{};
    // One row has characters outside the Base64 set, one has padding in the middle, and one has a
    // trailing newline; each must be refused, not decoded leniently.
    for (const char *junk : {"not base64 at all!!! ###", "QUJD=RA==", "QUJDRA==\n"}) {
        // trimmed() keeps the newline out of the row name; the content still has it.
        QTest::newRow(qPrintable(QStringLiteral("invalid Base64 %1").arg(QString::fromLatin1(junk).trimmed())))
            << QJsonArray{QJsonObject{{"filename", "j.pdf"}, {"content_b64", QString::fromLatin1(junk)}}}
            << QStringLiteral("ORVANE_SIGN_ADOC_EXTRACT_INVALID_BASE64") << QStringList{};
    }
    QTest::newRow("no files") << QJsonArray{} << QStringLiteral("ORVANE_SIGN_ADOC_EXTRACT_FILES_REQUIRED") << QStringList{};
    QJsonArray tooMany;
    // 101 entries that are each valid on their own, so only their count can trigger the error.
    for (int i = 0; i < 101; ++i)
        tooMany.append(entry("x", QStringLiteral("f%1.pdf").arg(i)));
    QTest::newRow("101 entries") << tooMany << QStringLiteral("ORVANE_SIGN_ADOC_EXTRACT_TOO_MANY_FILES") << QStringList{};
}

void TestLocalStoreDelete::extract()
{
    QFETCH(QJsonArray, files);
    QFETCH(QString, error);
    QFETCH(QStringList, written);
    StoreFixture fixture;
    QJsonObject result;
    QString caught;
    try {
        // Store errors come out as a std::exception whose message is the error code, so a success
        // leaves caught empty and it compares equal to an empty error column.
        result = fixture.store->extractAdocFiles({{"files", files}});
    } catch (const std::exception &failure) {
        caught = QString::fromUtf8(failure.what());
    }
    QCOMPARE(caught, error);
    QStringList names;
    // After a throw the result stays empty, so the loop is skipped and names stays empty, matching
    // the empty written list.
    for (const QJsonValue &value : result.value("files").toArray()) {
        const QJsonObject file = value.toObject();
        names << file.value("name").toString();
        const QString path = fixture.pathIn(file.value("relativePath").toString());
        QFile content(path);
        QVERIFY(content.open(QIODevice::ReadOnly));
        QCOMPARE(sha256Of(content.readAll()), file.value("sha256").toString());
        QCOMPARE(file.value("size").toInteger(), content.size());
        QCOMPARE(file.value("mimeType").toString(), QStringLiteral("application/pdf"));
        // Each returned id must resolve back to the file just written.
        QCOMPARE(fixture.store->resolveIdToPath(file.value("id").toString()), path);
    }
    QCOMPARE(names, written);
    // The root listing is compared with written, so failing rows also prove that no file reached
    // the root.
    QCOMPARE(QDir(fixture.root).entryList(QDir::Files), written);
}

void TestLocalStoreDelete::extractWritesInOrderAndKeepsEarlierFiles()
{
    StoreFixture fixture;
    QString caught;
    try {
        // The third entry is empty, so extraction fails on it after the first two have been
        // written.
        fixture.store->extractAdocFiles({{"files", QJsonArray{entry("one", "one.pdf"), entry("two", "two.asice"),
                                                              entry(QByteArray(), "three.pdf")}}});
    } catch (const std::exception &failure) {
        caught = QString::fromUtf8(failure.what());
    }
    QCOMPARE(caught, QStringLiteral("ORVANE_SIGN_ADOC_EXTRACT_EMPTY_FILE"));
    // The files are written in entry order, and those already written stay after the failure.
    QCOMPARE(QDir(fixture.root).entryList(QDir::Files), QStringList({"one.pdf", "two.asice"}));
    // Registered as file handles: a fresh instance (no version map) still resolves them.
    LocalStore fresh(fixture.state.get());
    QCOMPARE(rawSql(QStringLiteral("SELECT COUNT(*) FROM local_file_handles")).toInt(), 2);
    const QString handle = rawSql(QStringLiteral("SELECT id FROM local_file_handles WHERE path LIKE '%two.asice'")).toString();
    QCOMPARE(fresh.resolveIdToPath(handle), fixture.pathIn(QStringLiteral("two.asice")));
}

void TestLocalStoreDelete::hostileNames_data()
{
    QTest::addColumn<QString>("filename");
    // Slashes, backslashes, colons and control characters each become '_'; a name of dots or
    // blanks alone becomes the fallback name.
    QTest::addColumn<QString>("written");   // the name it gets in the root
    QTest::newRow("parent") << QStringLiteral("..") << QStringLiteral("Orvane_dokumentas");
    // Turning the slash into '_' leaves the dots as plain name characters, so ".._evil.pdf" is a
    // file inside the root.
    QTest::newRow("parent slash") << QStringLiteral("../evil.pdf") << QStringLiteral(".._evil.pdf");
    QTest::newRow("parent backslash") << QStringLiteral("..\\..\\evil.pdf") << QStringLiteral(".._.._evil.pdf");
    QTest::newRow("absolute") << QStringLiteral("/etc/cron.d/evil") << QStringLiteral("_etc_cron.d_evil");
    QTest::newRow("drive path") << QStringLiteral("C:\\Windows\\evil.pdf") << QStringLiteral("C__Windows_evil.pdf");
    QTest::newRow("only dots") << QStringLiteral("....") << QStringLiteral("Orvane_dokumentas");
    QTest::newRow("dots and spaces") << QStringLiteral(". . .") << QStringLiteral("Orvane_dokumentas");
    QTest::newRow("control characters") << QStringLiteral("a\x01\x1f\nb.pdf") << QStringLiteral("a___b.pdf");
    QTest::newRow("nested climb") << QStringLiteral("sub/../../../escape.pdf") << QStringLiteral("sub_.._.._.._escape.pdf");
    // 300 'x's and ".pdf" are cut to 180 characters: 176 for the name, 4 for the extension kept.
    QTest::newRow("very long") << QString(QString(300, QLatin1Char('x')) + ".pdf")
                               << QString(QString(176, QLatin1Char('x')) + ".pdf");
    QTest::newRow("blank") << QStringLiteral("   ") << QStringLiteral("Orvane_dokumentas");
}

void TestLocalStoreDelete::hostileNames()
{
    QFETCH(QString, filename);
    QFETCH(QString, written);
    StoreFixture fixture;
    // Snapshot of every file outside the root, taken before the extraction, to catch anything
    // written there.
    const QStringList before = filesOutside(fixture.temp.path(), fixture.root);
    const QJsonObject result = fixture.store->extractAdocFiles({{"files", QJsonArray{entry("payload", filename)}}});
    QCOMPARE(filesOutside(fixture.temp.path(), fixture.root), before);
    // Hidden is listed as well, so a name left starting with a dot would still be seen; exactly
    // one file must be in the root.
    QCOMPARE(QDir(fixture.root).entryList(QDir::Files | QDir::Hidden), QStringList{written});
    QCOMPARE(result.value("files").toArray().at(0).toObject().value("relativePath").toString(), written);
}

void TestLocalStoreDelete::hostilePaths_data()
{
    // Paths relative to the temporary folder that holds root/ and outside/.
    QTest::addColumn<QString>("path");
    // Each path is joined to the temporary folder as given, without cleaning, so any ".." parts
    // reach the store as is.
    QTest::newRow("climbs out of the root") << QStringLiteral("root/../outside/victim.pdf");
    QTest::newRow("climbs out from a sub-folder") << QStringLiteral("root/sub/../../outside/victim.pdf");
    QTest::newRow("outside altogether") << QStringLiteral("outside/victim.pdf");
    // "link" is made below as a link inside the root that leads to the outside folder, so this
    // path names the victim through the root.
    QTest::newRow("through a linked folder") << QStringLiteral("root/link/victim.pdf");
    // The root itself is refused too, even though it is inside its own bounds.
    QTest::newRow("the root itself") << QStringLiteral("root");
}

void TestLocalStoreDelete::hostilePaths()
{
    QFETCH(QString, path);
    StoreFixture fixture;
    // The first attempt asks for a permanent delete; the second, with defaults, asks for a move
    // into the deleted folder.
    fixture.state->setLocalDeleteSettings({{"deletedFileAction", "delete_permanently"}});
    const QString victim = StoreFixture::writeFile(fixture.temp.filePath(QStringLiteral("outside/victim.pdf")), "victim");
    QDir().mkpath(fixture.pathIn(QStringLiteral("sub")));
    QVERIFY(QFile::link(fixture.temp.filePath(QStringLiteral("outside")), fixture.pathIn(QStringLiteral("link"))));
    const QString hostile = fixture.temp.path() + QLatin1Char('/') + path;

    EXPECT_STORE_ERROR(fixture.store->removeFile(hostile), "ORVANE_SIGN_PATH_OUTSIDE_ROOT");
    fixture.state->setLocalDeleteSettings(QJsonObject());
    // Both actions are refused with the outside-root error before anything happens to the victim.
    EXPECT_STORE_ERROR(fixture.store->removeFile(hostile), "ORVANE_SIGN_PATH_OUTSIDE_ROOT");
    QVERIFY(QFileInfo::exists(victim));

    // Recorded there, or asked for by relative path: never a local artifact.
    ArtifactRecord record;
    record.artifactId = QStringLiteral("art");
    record.path = hostile;
    fixture.store->recordArtifact(record);
    // For the linked row this gives "link/victim.pdf", since relativeFilePath works on the text
    // and does not follow links; for the others it climbs out of the root with "..", and for the
    // root itself it gives ".".
    const QString relative = QDir(fixture.root).relativeFilePath(hostile);
    const QJsonObject status = fixture.store->artifactStatus(QStringLiteral("art"), relative, QString()).toJson();
    QVERIFY(status.value("status").toString() != QLatin1String("LOCAL"));
    // Candidates the store could not resolve are checked too, so none of them may be reported
    // local either.
    for (const QJsonValue &candidate : status.value("unresolvedCandidates").toArray())
        QVERIFY(candidate.toObject().value("status").toString() != QLatin1String("LOCAL"));
    // Opening the artifact's folder reports the not-available error instead of opening a folder
    // outside the root.
    QCOMPARE(fixture.store->openArtifactFolder(QStringLiteral("art"), relative, QString()).value("error").toString(),
             QStringLiteral("ORVANE_SIGN_LOCAL_ARTIFACT_NOT_AVAILABLE"));
    QVERIFY(QFileInfo::exists(victim));
}

QTEST_GUILESS_MAIN(TestLocalStoreDelete)
#include "test_localstore_delete.moc"
