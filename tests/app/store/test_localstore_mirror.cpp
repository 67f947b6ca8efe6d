// Mirror queue, artifact records and resolution, and revealing a file through a file
// manager on a private session bus.
#include "storefixture.h"

#include "store/filereveal.h"

#include <QtTest>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QThread>

namespace {

// Builds a queue item in which only the artifact id and local document vary. The server document
// id "srv-doc" is the one addDocument gives its document, so the queue row and the document agree.
// Re-enqueuing the same artifact therefore sends identical columns unless a test changes one.
MirrorItem queueRecord(const QString &artifactId, const QString &documentId)
{
    MirrorItem record;
    record.artifactId = artifactId;
    record.localDocumentId = documentId;
    record.serverDocumentId = QStringLiteral("srv-doc");
    record.serverVersionId = QStringLiteral("srv-ver");
    record.downloadUrl = QStringLiteral("https://x/a.pdf");
    // 64 characters, the length of a hex-encoded SHA-256 digest.
    record.expectedSha256 = QString(64, QLatin1Char('a'));
    record.relativePath = QStringLiteral("Pasirasyta/a.pdf");
    return record;
}

// A patch that sets only the status. The enqueue test shows that an empty patch leaves every field
// as it was, so this changes nothing else.
MirrorItemPatch statusPatch(const QString &status)
{
    MirrorItemPatch patch;
    patch.status = status;
    return patch;
}

// Every version built here carries server version id "art", the artifact id the resolution test
// asks about. This is how the 'v' source finds its version, and why 'd' could be taken for 'v'.
VersionRecord versionOf(const QString &id, const QString &documentId, const QString &path, const QString &relativePath)
{
    VersionRecord version;
    version.id = id;
    version.documentId = documentId;
    version.serverVersionId = QStringLiteral("art");
    version.path = path;
    version.relativePath = relativePath;
    return version;
}

}  // namespace

// The file manager's D-Bus face, living on its own thread so that a blocking call from the
// test's thread gets its answer.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Returns a copy taken under the lock, because ShowItems appends on the manager's own thread
    // while the test thread reads.
    QStringList received() const
    {
        QMutexLocker lock(&m_lock);
        return m_received;
    }
public slots:
    // Exported over D-Bus by ExportAllSlots, so its name and argument types make up the method the
    // reveal code calls. It records every URI it is sent and ignores the startup id.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId);
        QMutexLocker lock(&m_lock);
        m_received += uris;
    }

private:
    // Mutable so that the const received() can lock it.
    mutable QMutex m_lock;
    QStringList m_received;
};

class TestLocalStoreMirror : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    // Runs after every test. It removes the URL opener so that a lambda capturing a finished
    // test's local list is never left installed for the next one.
    void cleanup() { FileReveal::setUrlOpener({}); }
    void enqueueTwiceKeepsOneRow();
    void finalStatusesSurviveEnqueue_data();
    void finalStatusesSurviveEnqueue();
    void countsAndActiveList();
    void resolution_data();
    void resolution();
    void removeArtifacts();
    void revealSelectsThroughFileManager();
    void revealOpensFolderWithoutFileManager();
    void revealFailure();

private:
    QString addDocument(StoreFixture &fixture);

    // The private bus daemon and the address it printed. The service connection in
    // revealSelectsThroughFileManager also connects to that address.
    QProcess m_bus;
    QString m_busAddress;
};

// Starts a separate dbus-daemon for the whole run and points this process's session bus at it, so
// the reveal tests talk only to services the tests register. With --print-address the daemon
// writes its address as its first output line. With --nofork it stays the child process, so
// cleanupTestCase can terminate it.
void TestLocalStoreMirror::initTestCase()
{
    m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                QStringLiteral("--print-address")});
    QVERIFY(m_bus.waitForStarted(5000));
    // QTRY_VERIFY keeps the event loop running and polls until the daemon's address line can be
    // read, or fails after 5 s.
    QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine(), 5000);
    m_busAddress = QString::fromUtf8(m_bus.readLine()).trimmed();
    QVERIFY(!m_busAddress.isEmpty());
    // Before the first use of the session bus in this process.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_busAddress.toUtf8());
    QVERIFY(QDBusConnection::sessionBus().isConnected());
}

// Stops the private daemon, waiting up to 5 s for it to exit.
void TestLocalStoreMirror::cleanupTestCase()
{
    m_bus.terminate();
    m_bus.waitForFinished(5000);
}

// Creates a server-generated document whose server id matches queueRecord's serverDocumentId, and
// returns its local id from the "id" key.
QString TestLocalStoreMirror::addDocument(StoreFixture &fixture)
{
    return fixture.store->createServerGeneratedDocument(QStringLiteral("Sujungtas"), QStringLiteral("srv-doc"))
        .value("id")
        .toString();
}

// One artifact id maps to one queue row. A first enqueue gives status QUEUED and output kind
// SIGNED by default, and stores the missing local version as SQL NULL, not as an empty string.
void TestLocalStoreMirror::enqueueTwiceKeepsOneRow()
{
    StoreFixture fixture;
    const QString documentId = addDocument(fixture);
    const MirrorItem first = fixture.store->enqueueMirrorItem(queueRecord("art-1", documentId));
    QCOMPARE(first.id, QStringLiteral("art-1"));
    QCOMPARE(first.status, QStringLiteral("QUEUED"));
    QCOMPARE(first.outputKind, QStringLiteral("SIGNED"));
    QVERIFY(first.localVersionId.isEmpty());
    QCOMPARE(rawSql(QStringLiteral("SELECT local_version_id IS NULL FROM mirror_queue")).toInt(), 1);

    // A FAILED patch with an error that also asks for one more attempt takes attempts from 0 to 1.
    // The empty patch that follows leaves attempts at 1.
    MirrorItemPatch failed = MirrorItemPatch::toStatus(QStringLiteral("FAILED"), QStringLiteral("boom"));
    failed.incrementAttempts = true;
    MirrorItem updated = fixture.store->updateMirrorItem(QStringLiteral("art-1"), failed);
    QCOMPARE(updated.attempts, 1);
    updated = fixture.store->updateMirrorItem(QStringLiteral("art-1"), MirrorItemPatch());
    QCOMPARE(updated.attempts, 1);
    QCOMPARE(updated.status, QStringLiteral("FAILED"));
    QCOMPARE(updated.lastError, QStringLiteral("boom"));   // an unset field keeps the error

    // Re-enqueuing keeps the single row, its createdAt and its attempt count of 1. It clears the
    // last error and puts the status back to QUEUED.
    MirrorItem again = fixture.store->enqueueMirrorItem(queueRecord("art-1", documentId));
    QCOMPARE(rawSql(QStringLiteral("SELECT COUNT(*) FROM mirror_queue")).toInt(), 1);
    QCOMPARE(again.createdAt, first.createdAt);
    QCOMPARE(again.attempts, 1);
    QCOMPARE(again.lastError, QString());
    QCOMPARE(again.status, QStringLiteral("QUEUED"));

    // This patch sets no status. Even so, the next enqueue is expected to return MIRRORED for a
    // row that has a local version, and to keep both the version and the path.
    MirrorItemPatch mirrored;
    mirrored.localVersionId = QStringLiteral("v-1");
    mirrored.localPath = QStringLiteral("/x");
    fixture.store->updateMirrorItem(QStringLiteral("art-1"), mirrored);
    again = fixture.store->enqueueMirrorItem(queueRecord("art-1", documentId));
    QCOMPARE(again.status, QStringLiteral("MIRRORED"));
    QCOMPARE(again.localVersionId, QStringLiteral("v-1"));
    QCOMPARE(again.localPath, QStringLiteral("/x"));   // kept by the enqueue
    // Setting the field, even to a null string, is not the same as leaving it unset. Here it
    // clears the path, and the column becomes NULL.
    MirrorItemPatch cleared;
    cleared.localPath = QString();
    QVERIFY(fixture.store->updateMirrorItem(QStringLiteral("art-1"), cleared).localPath.isEmpty());
    QCOMPARE(rawSql(QStringLiteral("SELECT local_path IS NULL FROM mirror_queue")).toInt(), 1);

    // Updating an artifact id that has no row raises the queue-item-not-found store error instead
    // of creating a row.
    EXPECT_STORE_ERROR(fixture.store->updateMirrorItem(QStringLiteral("nope"), MirrorItemPatch()),
                       "ORVANE_SIGN_MIRROR_QUEUE_ITEM_NOT_FOUND");
}

// Two statuses that an enqueue must not turn back into QUEUED. ACKNOWLEDGED also keeps the old
// download URL, while EXPIRED_PURGED takes the new one.
void TestLocalStoreMirror::finalStatusesSurviveEnqueue_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("downloadUrlAfter");
    QTest::newRow("ACKNOWLEDGED: row untouched") << QStringLiteral("ACKNOWLEDGED") << QStringLiteral("https://x/a.pdf");
    QTest::newRow("EXPIRED_PURGED: status kept, columns refreshed") << QStringLiteral("EXPIRED_PURGED")
                                                                    << QStringLiteral("https://x/new.pdf");
}

// Sets the final status, then re-enqueues the same artifact with only the download URL changed.
// The test checks which columns the enqueue rewrote.
void TestLocalStoreMirror::finalStatusesSurviveEnqueue()
{
    QFETCH(QString, status);
    QFETCH(QString, downloadUrlAfter);
    StoreFixture fixture;
    const QString documentId = addDocument(fixture);
    fixture.store->enqueueMirrorItem(queueRecord("art-1", documentId));
    fixture.store->updateMirrorItem(QStringLiteral("art-1"), statusPatch(status));
    MirrorItem record = queueRecord("art-1", documentId);
    record.downloadUrl = QStringLiteral("https://x/new.pdf");
    const MirrorItem after = fixture.store->enqueueMirrorItem(record);
    QCOMPARE(after.status, status);
    QCOMPARE(after.downloadUrl, downloadUrlAfter);
}

// Five items: two QUEUED, one RUNNING, one FAILED and one ACKNOWLEDGED. pending counts QUEUED and
// RUNNING (2 + 1 = 3), failed counts the single FAILED one, and ACKNOWLEDGED falls in neither
// count and leaves the active list.
void TestLocalStoreMirror::countsAndActiveList()
{
    StoreFixture fixture;
    const QString documentId = addDocument(fixture);
    const QStringList statuses{"QUEUED", "QUEUED", "RUNNING", "FAILED", "ACKNOWLEDGED"};
    for (int i = 0; i < statuses.size(); ++i) {
        const QString id = QStringLiteral("art-%1").arg(i);
        fixture.store->enqueueMirrorItem(queueRecord(id, documentId));
        // For the first two items this update repeats the status they already have from the
        // enqueue.
        fixture.store->updateMirrorItem(id, statusPatch(statuses.at(i)));
    }
    QCOMPARE(fixture.store->mirrorCounts().pending, 3);
    QCOMPARE(fixture.store->mirrorCounts().failed, 1);
    QStringList active;
    for (const MirrorItem &item : fixture.store->listActiveMirrorItems())
        active << item.id;
    QCOMPARE(active, (QStringList{"art-0", "art-1", "art-2", "art-3"}));   // oldest first
    // Rows leave the queue with their document.
    fixture.store->deleteLocalDocument(documentId);
    // Both counts drop to zero, so the deletion removed every row, including the FAILED one.
    QCOMPARE(fixture.store->mirrorCounts().pending, 0);
    QCOMPARE(fixture.store->mirrorCounts().failed, 0);
}

void TestLocalStoreMirror::resolution_data()
{
    // Sources that are set up: a = local_artifacts row, q = queue row, v = version by server
    // version id, d = current version of the server document, r = expected relative path.
    // A letter in upper case has its file on disk; "o" puts the recorded file outside the root,
    // "z" makes it zero bytes.
    QTest::addColumn<QString>("sources");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("resolutionSource");
    QTest::addColumn<QStringList>("unresolvedReasons");
    // "aQ": the artifact is recorded at a path with no file, and the queue row points at a real
    // file. Resolution passes over the first and answers from the queue.
    QTest::newRow("recorded path deleted: the queue's file") << "aQ" << "LOCAL" << "mirror_queue" << QStringList{};
    QTest::newRow("recorded file found") << "Aq" << "LOCAL" << "local_artifact" << QStringList{};
    // "o" writes a real file, but under the temporary folder rather than the local root. It must
    // still resolve as MISSING.
    QTest::newRow("outside the root never LOCAL") << "o" << "MISSING" << "local_artifact"
                                                  << QStringList{"OUTSIDE_LOCAL_ROOT"};
    // "z" leaves a file of zero bytes. It is reported with the same reason as a file that does not
    // exist.
    QTest::newRow("zero bytes is not local") << "z" << "MISSING" << "local_artifact" << QStringList{"FILE_NOT_FOUND"};
    QTest::newRow("server version") << "aV" << "LOCAL" << "server_version" << QStringList{};
    QTest::newRow("server document") << "D" << "LOCAL" << "server_document" << QStringList{};
    QTest::newRow("expected relative path") << "aR" << "LOCAL" << "expected_relative_path" << QStringList{};
    // Every letter is lower case, so no file is written. The candidates come back in the order a,
    // q, v, d, r. The queue candidate has an empty reason because its row has no local path, and
    // the result keeps the first candidate's source.
    QTest::newRow("nothing found lists every candidate")
        << "aqvdr" << "MISSING" << "local_artifact"
        << QStringList{"FILE_NOT_FOUND", "", "FILE_NOT_FOUND", "FILE_NOT_FOUND", "FILE_NOT_FOUND"};
    // With no source, serverDocumentId is empty and nothing is recorded under "art". The status is
    // UNKNOWN and there is no source.
    QTest::newRow("no candidate at all") << "" << "UNKNOWN" << "" << QStringList{};
}

void TestLocalStoreMirror::resolution()
{
    QFETCH(QString, sources);
    QFETCH(QString, status);
    QFETCH(QString, resolutionSource);
    QFETCH(QStringList, unresolvedReasons);
    StoreFixture fixture;
    // Returns the path for a source letter. 'o' goes under the fixture's temporary folder and
    // every other letter under the root. An upper-case letter or 'o' writes content, 'z' writes an
    // empty file, and any other letter writes nothing but still returns the path.
    auto place = [&](QChar source, const QString &relative) {
        const QString path = source == QLatin1Char('o') ? fixture.temp.filePath(relative) : fixture.pathIn(relative);
        if (source.isUpper() || source == QLatin1Char('o'))
            StoreFixture::writeFile(path, "artifact");
        else if (source == QLatin1Char('z'))
            StoreFixture::writeFile(path, QByteArray());
        return path;
    };
    const QString documentId = addDocument(fixture);
    QString expectedRelative;
    // The switch looks at the lower-case letter. Case matters only to place, where it decides
    // whether the file exists.
    for (const QChar source : sources) {
        switch (source.toLower().toLatin1()) {
        case 'a':
        case 'o':
        case 'z':
            // 'a', 'o' and 'z' all record artifact "art" at recorded/a.pdf. They differ only in
            // where the file lies, or whether it exists.
            fixture.store->recordArtifact(ArtifactRecord::at(QStringLiteral("art"), place(source, "recorded/a.pdf"), "SIGNED"));
            break;
        case 'q':
            // Only 'Q' gives the queue row a local path and version id. Plain 'q' leaves a row
            // with no path, which yields the empty reason in the last full row.
            fixture.store->enqueueMirrorItem(queueRecord("art", documentId));
            if (source.isUpper()) {
                MirrorItemPatch placed;
                placed.localPath = place(source, "queued/a.pdf");
                placed.localVersionId = QStringLiteral("lv");
                fixture.store->updateMirrorItem(QStringLiteral("art"), placed);
            }
            break;
        case 'v':
            fixture.store->upsertVersion(versionOf("local-v", documentId, place(source, "version/a.pdf"), "version/a.pdf"));
            break;
        case 'd':
            fixture.store->upsertVersion(versionOf("current-v", documentId, place(source, "current/a.pdf"), "current/a.pdf"));
            break;
        case 'r':
            // 'r' adds no row. It only places a file, whose relative path is then passed to
            // artifactStatus.
            place(source, "expected/a.pdf");
            expectedRelative = QStringLiteral("expected/a.pdf");
            break;
        }
    }
    // 'd' alone must not be found as 'v': only the server-document source is asked then.
    const QString artifactId = sources == QLatin1String("D") ? QString() : QStringLiteral("art");
    // "srv-doc" is the server id of the document made by addDocument.
    const QString serverDocumentId = sources.isEmpty() ? QString() : QStringLiteral("srv-doc");
    const QJsonObject result = fixture.store->artifactStatus(artifactId, expectedRelative, serverDocumentId).toJson();
    QCOMPARE(result.value("status").toString(), status);
    QCOMPARE(result.value("resolutionSource").toString(), resolutionSource);
    // Reasons are gathered in candidate order. A candidate without a reason key adds an empty
    // string, which the expected lists rely on.
    QStringList reasons;
    for (const QJsonValue &candidate : result.value("unresolvedCandidates").toArray())
        reasons << candidate.toObject().value("reason").toString();
    QCOMPARE(reasons, unresolvedReasons);
    // A LOCAL answer must omit the key altogether, not send an empty array.
    if (status == QLatin1String("LOCAL"))
        QVERIFY(!result.contains("unresolvedCandidates"));
}

// Four artifact rows. "a" and "b" have files. "gone" has none. "other" points at b's file but
// belongs to document "x".
void TestLocalStoreMirror::removeArtifacts()
{
    StoreFixture fixture;
    const QString kept = fixture.writeInRoot(QStringLiteral("Pasirasyta/a.pdf"), "a");
    fixture.writeInRoot(QStringLiteral("Pasirasyta/b.pdf"), "b");
    fixture.store->recordArtifact(ArtifactRecord::at("a", kept, "SIGNED", "doc"));
    // "b" is recorded with no kind.
    fixture.store->recordArtifact(ArtifactRecord::at("b", fixture.pathIn("Pasirasyta/b.pdf"), QString(), "doc"));
    fixture.store->recordArtifact(ArtifactRecord::at("gone", fixture.pathIn("Pasirasyta/gone.pdf"), QString(), "doc"));
    fixture.store->recordArtifact(ArtifactRecord::at("other", fixture.pathIn("Pasirasyta/b.pdf"), QString(), "x"));

    // The second argument brings in "other" although its document is "x": four status objects come
    // back, one for each of the four rows.
    const QJsonObject summary = fixture.store->removeDocumentArtifacts(QStringLiteral("doc"), QStringLiteral("other"));
    // a and b move; gone, and whichever of b and other comes second, find no file: their
    // status objects come back and their rows stay.
    QCOMPARE(summary.value("movedToDeleted").toInt(), 2);
    QCOMPARE(summary.value("missing").toInt(), 2);
    QCOMPARE(summary.value("removed").toInt(), 0);
    QCOMPARE(summary.value("kept").toInt(), 0);
    QCOMPARE(summary.value("artifacts").toArray().size(), 4);
    // a's file is no longer at its recorded path once it has been moved.
    QVERIFY(!QFileInfo::exists(kept));
    // Two rows stay: "gone" and whichever of b and other found no file.
    QCOMPARE(rawSql(QStringLiteral("SELECT COUNT(*) FROM local_artifacts")).toInt(), 2);
    QJsonObject movedA;
    for (const QJsonValue &value : summary.value("artifacts").toArray()) {
        if (value.toObject().value("artifactId").toString() == QLatin1String("a"))
            movedA = value.toObject();
    }
    QCOMPARE(movedA.value("status").toString(), QStringLiteral("MOVED_TO_DELETED"));
    QCOMPARE(movedA.value("kind").toString(), QStringLiteral("SIGNED"));
    // A moved file's new relative path lies under the Istrinta folder of the root.
    QVERIFY(movedA.value("relativePath").toString().startsWith(QLatin1String("Istrinta/")));
}

// The path has a space and a non-ASCII letter, so the URI the fake manager receives shows how the
// reveal encodes it.
void TestLocalStoreMirror::revealSelectsThroughFileManager()
{
    StoreFixture fixture;
    const QString path = fixture.writeInRoot(QStringLiteral("Pasirasyta/Sutartis ą.pdf"), "signed");
    fixture.store->recordArtifact(ArtifactRecord::at(QStringLiteral("art"), path));

    // The manager is moved to its own thread because the test thread is blocked inside
    // openArtifactFolder during the call. deleteLater on finished destroys the manager on that
    // thread once it stops.
    QThread thread;
    auto *manager = new FakeFileManager;
    manager->moveToThread(&thread);
    connect(&thread, &QThread::finished, manager, &QObject::deleteLater);
    thread.start();
    // A second, named connection, so the service is a separate bus peer from the session-bus
    // connection the store calls through.
    QDBusConnection service = QDBusConnection::connectToBus(m_busAddress, QStringLiteral("fake-file-manager"));
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), manager,
                                   QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    // Records any folder opened by the fallback. When the file manager answers, the list must stay
    // empty.
    QStringList opened;
    FileReveal::setUrlOpener([&](const QUrl &url) {
        opened << url.toString();
        return true;
    });

    const QJsonObject result = fixture.store->openArtifactFolder(QStringLiteral("art"), QString(), QString());
    // The name, the object and the connection are removed before the thread stops, so the bus can
    // no longer route a call to the manager after it is deleted.
    service.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    service.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-file-manager"));
    // Read before quit, because finishing the thread deletes the manager.
    const QStringList received = manager->received();
    thread.quit();
    thread.wait();

    QCOMPARE(result.value("opened").toBool(), true);
    QCOMPARE(result.value("selected").toBool(), true);
    QCOMPARE(result.value("folder").toString(), fixture.pathIn(QStringLiteral("Pasirasyta")));
    QCOMPARE(result.value("resolutionSource").toString(), QStringLiteral("local_artifact"));
    // FullyEncoded percent-encodes the space and the non-ASCII letter in the expected URI.
    QCOMPARE(received, QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)});
    QCOMPARE(opened, QStringList());
}

// No file manager is registered on the private bus here, so the reveal falls back to the opener
// with the parent folder's URL and reports no selection.
void TestLocalStoreMirror::revealOpensFolderWithoutFileManager()
{
    StoreFixture fixture;
    const QString path = fixture.writeInRoot(QStringLiteral("Pasirasyta/a.pdf"), "signed");
    QStringList opened;
    FileReveal::setUrlOpener([&](const QUrl &url) {
        opened << url.toString();
        return true;
    });
    const QJsonObject reveal = fixture.store->revealFile(path);
    QCOMPARE(reveal.value("ok").toBool(), true);
    QCOMPARE(reveal.value("selected").toBool(), false);
    QCOMPARE(opened, QStringList{QUrl::fromLocalFile(fixture.pathIn(QStringLiteral("Pasirasyta"))).toString()});
}

// No file manager is registered and the opener refuses, so the reveal fails. The status is still
// LOCAL, because resolving the file succeeded and only the reveal failed.
void TestLocalStoreMirror::revealFailure()
{
    StoreFixture fixture;
    const QString path = fixture.writeInRoot(QStringLiteral("a.pdf"), "signed");
    fixture.store->recordArtifact(ArtifactRecord::at(QStringLiteral("art"), path));
    FileReveal::setUrlOpener([](const QUrl &) { return false; });
    const QJsonObject result = fixture.store->openArtifactFolder(QStringLiteral("art"), QString(), QString());
    // The default of true makes a missing "opened" key fail the comparison.
    QCOMPARE(result.value("opened").toBool(true), false);
    QCOMPARE(result.value("error").toString(), QStringLiteral("ORVANE_SIGN_LOCAL_ARTIFACT_REVEAL_FAILED"));
    QCOMPARE(result.value("message").toString(), QStringLiteral("Windows artifact reveal failed with native error 0x80004005."));
    QCOMPARE(result.value("nativeError").toInteger(), qint64(0x80004005));
    QCOMPARE(result.value("status").toString(), QStringLiteral("LOCAL"));

    // A zero-byte file counts as not available, just as it counts as not local in resolution.
    const QJsonObject empty = fixture.store->revealFile(fixture.writeInRoot(QStringLiteral("empty.pdf"), QByteArray()));
    QCOMPARE(empty.value("error").toString(), QStringLiteral("ORVANE_SIGN_LOCAL_ARTIFACT_NOT_AVAILABLE"));
    QCOMPARE(empty.value("message").toString(), QStringLiteral("The exact local artifact is not available."));
    // An artifact id with no record gives the same not-available error, with status UNKNOWN.
    const QJsonObject unknown = fixture.store->openArtifactFolder(QStringLiteral("nope"), QString(), QString());
    QCOMPARE(unknown.value("error").toString(), QStringLiteral("ORVANE_SIGN_LOCAL_ARTIFACT_NOT_AVAILABLE"));
    QCOMPARE(unknown.value("status").toString(), QStringLiteral("UNKNOWN"));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The moc include is needed because
// both Q_OBJECT classes are defined in this .cpp.
QTEST_GUILESS_MAIN(TestLocalStoreMirror)
#include "test_localstore_mirror.moc"
