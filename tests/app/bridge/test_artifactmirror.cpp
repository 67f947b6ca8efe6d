// Signed results into the local root, against the in-process stand-in: the target-path rule,
// conflicts, the queue states through the service's faults, and the worker part of a reveal.
#include "api/signapiclient.h"
#include "documents/artifactmirror.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "store/localstore.h"

#include "sha2digest.h"
#include "activateddevice.h"
#include "standinactivation.h"
#include "standinserver.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

namespace {

QString sha256Of(const QByteArray &bytes)
{
    return QString::fromStdString(
        orvane::Sha2Digest::hexOf(orvane::Sha2Algorithm::Sha256, bytes.constData(), std::size_t(bytes.size())));
}

// Returns the whole file, or an empty array when it cannot be opened, so a missing target compares
// unequal to any non-empty content.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class TestArtifactMirror : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void targetParts_data();
    void targetParts();
    void targetFolderRefusals_data();
    void targetFolderRefusals();
    void mirrorWritesVerifiesAndAcknowledgesOnce();
    void conflictsTakeTheNextFreeName();
    void queueStatesThroughFaults_data();
    void queueStatesThroughFaults();
    void acknowledgementFailureIsRetriedWithoutADownload();
    void revealUsesAMatchingLocalCopy();
    void revealCancelledDuringTheDownloadLeavesNothing();
    void revealSizeLimit();

private:
    QJsonObject newVersion(const QByteArray &content, const QString &fileName = QStringLiteral("s.pdf"));
    QJsonObject descriptorFor(const QJsonObject &version, const QString &relativePath);
    int downloadsOf(const QString &versionId) const;
    QStringList filesUnder(const QString &folder) const;

    // Shared by every test; init() clears its fault queue and request log, so no test sees
    // another's queued faults or counts another's downloads.
    StandinServer m_service;
    QJsonObject m_activation;
    std::unique_ptr<ActivatedDevice> m_device;
    std::unique_ptr<ArtifactMirror> m_mirror;
    int m_documents = 0;
};

void TestArtifactMirror::initTestCase()
{
    QDeadlineTimer deadline(30000);
    while (!m_service.listen(8000)) {
        QVERIFY(!deadline.hasExpired());
        QTest::qWait(200);
    }
    // One activation for the whole run; each init() builds a new ActivatedDevice from this same
    // object, so every test starts from an activated device.
    m_activation = activateWithStandin(m_service, QStringLiteral("MIRROR-1"));
    QVERIFY(m_activation.value("ok").toBool());
}

void TestArtifactMirror::init()
{
    // The mirror is given raw pointers into the device's store and client, so it must not outlive
    // the device; cleanup() keeps that order.
    m_device = std::make_unique<ActivatedDevice>(m_activation);
    m_mirror = std::make_unique<ArtifactMirror>(&m_device->store, &m_device->client);
    m_service.clearFaults();
    m_service.clearRequestLog();
}

void TestArtifactMirror::cleanup()
{
    // The mirror is reset first because it points into the device's store and client, which go
    // with the device on the next line.
    m_mirror.reset();
    m_device.reset();
}

QJsonObject TestArtifactMirror::newVersion(const QByteArray &content, const QString &fileName)
{
    const QJsonObject document =
        m_service.createDocument(QStringLiteral("Sutartis %1").arg(++m_documents), fileName, content);
    QJsonObject version = document.value("latest_version").toObject();
    version.insert("document_id", document.value("id"));
    return version;
}

QJsonObject TestArtifactMirror::descriptorFor(const QJsonObject &version, const QString &relativePath)
{
    return QJsonObject{{"artifactId", version.value("id")},
                       {"documentId", version.value("document_id")},
                       {"downloadUrl", version.value("download_url")},
                       {"expectedSha256", version.value("file_hash")},
                       {"relativePath", relativePath}};
}

// Counts logged requests whose path contains the version id; with an empty id it counts paths
// ending in "/download/" instead. Each bool adds 0 or 1.
int TestArtifactMirror::downloadsOf(const QString &versionId) const
{
    int count = 0;
    for (const QJsonValue &entry : m_service.requestLog()) {
        const QString path = entry.toObject().value("path").toString();
        count += path.contains(versionId) || (path.endsWith(QLatin1String("/download/")) && versionId.isEmpty());
    }
    return count;
}

// Lists every file, hidden ones included, under the folder recursively, as paths relative to the
// device root, sorted so comparisons do not depend on directory order.
QStringList TestArtifactMirror::filesUnder(const QString &folder) const
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(m_device->root.path()).relativeFilePath(it.next());
    files.sort();
    return files;
}

// Each row maps a requested relative path to its cleaned parts: climbing and blank parts become
// the fallback name, reserved characters become underscores, trailing dots and spaces are cut, and
// a last part without a suffix gets .pdf.
void TestArtifactMirror::targetParts_data()
{
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QStringList>("parts");
    const QString fallback = QStringLiteral("Orvane_dokumentas");
    QTest::newRow("plain") << "Pasirasyta/Sutartis.pdf" << QStringList{"Pasirasyta", "Sutartis.pdf"};
    // Each ".." becomes the fallback instead of being dropped, so the result stays under the root:
    // two climbs give two fallback folders, then etc, then passwd with .pdf added.
    QTest::newRow("climbing out") << "../../etc/passwd" << QStringList{fallback, fallback, "etc", "passwd.pdf"};
    QTest::newRow("a dot") << "." << QStringList{fallback + ".pdf"};
    QTest::newRow("only dots") << "..." << QStringList{fallback + ".pdf"};
    QTest::newRow("absolute") << "/tmp/x.pdf" << QStringList{"tmp", "x.pdf"};
    QTest::newRow("backslashes") << "a\\b\\c.pdf" << QStringList{"a", "b", "c.pdf"};
    QTest::newRow("reserved characters") << "a:b/c?d*e.pdf" << QStringList{"a_b", "c_d_e.pdf"};
    // "dir. " loses its trailing dot and space; "name. . " is trimmed down to "name" and then
    // takes .pdf.
    QTest::newRow("trailing dots and spaces") << "dir. /name. . " << QStringList{"dir", "name.pdf"};
    // Empty parts after the slashes are dropped, so the last non-empty part "dir" becomes the file
    // name.
    QTest::newRow("empty last part") << "dir//" << QStringList{"dir.pdf"};
    QTest::newRow("no suffix") << "Pasirasyta/sutartis" << QStringList{"Pasirasyta", "sutartis.pdf"};
    // A 300-character part is cut to 180 characters before .pdf is added, giving 184 in all.
    QTest::newRow("300-character part") << QString(300, QLatin1Char('p')) << QStringList{QString(180, QLatin1Char('p')) + ".pdf"};
    QTest::newRow("blank parts") << " / " << QStringList{fallback, fallback + ".pdf"};
    // Only separators: no parts at all, and targetParts then skips the targetPath check.
    QTest::newRow("nothing") << "//\\" << QStringList{};
}

// Besides the exact parts, checks that joining any non-empty parts to the root gives a path that
// starts with the root and a slash, so it lies strictly under it.
void TestArtifactMirror::targetParts()
{
    QFETCH(QString, relativePath);
    QFETCH(QStringList, parts);
    QCOMPARE(ArtifactMirror::cleanTargetParts(relativePath), parts);
    if (!parts.isEmpty()) {
        const QString target = ArtifactMirror::targetPath(m_device->root.path(), parts);
        QVERIFY(target.startsWith(m_device->root.path() + QLatin1Char('/')));
    }
}

// Both rows put something at the Pasirasyta folder before mirroring: a symbolic link to a folder
// outside the root, or a plain file; each has its own refusal code.
void TestArtifactMirror::targetFolderRefusals_data()
{
    QTest::addColumn<bool>("linkOut");
    QTest::addColumn<QString>("expectedCode");
    QTest::newRow("a linked folder leading out") << true << "ORVANE_SIGN_MIRROR_PATH_OUTSIDE_ROOT";
    QTest::newRow("a plain file where the folder goes") << false << "ORVANE_SIGN_MIRROR_WRITE_FAILED";
}

void TestArtifactMirror::targetFolderRefusals()
{
    QFETCH(bool, linkOut);
    QFETCH(QString, expectedCode);
    QTemporaryDir outside;
    const QString folder = m_device->root.filePath(QStringLiteral("Pasirasyta"));
    if (linkOut) {
        // QFile::link makes a symbolic link here, so the target folder would resolve outside the
        // root.
        QVERIFY(QFile::link(outside.path(), folder));
    } else {
        // Opening for writing creates an empty file under the folder's name, so the folder itself
        // cannot be made there.
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    const QJsonObject version = newVersion("%PDF-1.4 signed");
    // failureOf runs the call and gives back its failure text, which these tests compare with the
    // expected code; it is empty when the call succeeds.
    const QString failure =
        failureOf([&] { m_mirror->mirrorArtifact(descriptorFor(version, QStringLiteral("Pasirasyta/a.pdf"))); });
    QCOMPARE(failure, expectedCode);
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QCOMPARE(downloadsOf(version.value("id").toString()), 0);
    // The queue item keeps the same code as its last error.
    QCOMPARE(m_device->store.getMirrorItem(version.value("id").toString()).value_or(MirrorItem()).lastError, expectedCode);
}

// The requested path mixes a backslash with "..": backslashes split parts and ".." becomes the
// fallback, so it cleans to Pasirasyta/Orvane_dokumentas/Sutartis, and the missing suffix adds
// .pdf.
void TestArtifactMirror::mirrorWritesVerifiesAndAcknowledgesOnce()
{
    const QByteArray content = "%PDF-1.4 signed by Ona";
    const QJsonObject version = newVersion(content);
    const QString artifactId = version.value("id").toString();
    const QJsonObject first = m_mirror->mirrorArtifact(descriptorFor(version, QStringLiteral("Pasirasyta\\../Sutartis")));
    QCOMPARE(first.value("status").toString(), QStringLiteral("ACKNOWLEDGED"));
    const QString path = m_device->root.filePath(QStringLiteral("Pasirasyta/Orvane_dokumentas/Sutartis.pdf"));
    QCOMPARE(first.value("path").toString(), path);
    QCOMPARE(first.value("sha256").toString(), sha256Of(content));
    QCOMPARE(readAll(path), content);
    // An ordinary document of the user's, not a private temporary file.
    QVERIFY(QFileInfo(path).permissions() & QFileDevice::ReadOwner);
    // umask(umask(0)) reads the process mask by setting 0 and putting the old value back; group
    // read is expected exactly when the mask leaves bit 0040 clear, so the file follows the usual
    // mask rather than a private mode.
    QCOMPARE(bool(QFileInfo(path).permissions() & QFileDevice::ReadGroup), !(::umask(::umask(0)) & 0040));
    QCOMPARE(m_service.stateSnapshot().value("acknowledgements").toArray().size(), 1);
    QCOMPARE(filesUnder(m_device->root.path()), QStringList{"Pasirasyta/Orvane_dokumentas/Sutartis.pdf"});
    // The store records the written path under the artifact id; the second call below finds it
    // there.
    QCOMPARE(m_device->store.getVersion(artifactId).value_or(LocalVersion()).path, path);

    // Again: nothing downloaded, written or acknowledged.
    const int downloads = downloadsOf(artifactId);
    const QJsonObject second = m_mirror->mirrorArtifact(descriptorFor(version, QStringLiteral("Pasirasyta\\../Sutartis")));
    QCOMPARE(second.value("status").toString(), QStringLiteral("ACKNOWLEDGED"));
    QCOMPARE(downloadsOf(artifactId), downloads);
    QCOMPARE(m_service.stateSnapshot().value("acknowledgements").toArray().size(), 1);
    QCOMPARE(filesUnder(m_device->root.path()), QStringList{"Pasirasyta/Orvane_dokumentas/Sutartis.pdf"});
}

// A user's file with different content already sits at the target, so each new artifact takes the
// next free numbered name, with the number placed before the first dot: a.b.pdf gives a_1.b.pdf,
// then a_2.b.pdf.
void TestArtifactMirror::conflictsTakeTheNextFreeName()
{
    const QString target = m_device->root.filePath(QStringLiteral("Pasirasyta/a.b.pdf"));
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile user(target);
    QVERIFY(user.open(QIODevice::WriteOnly));
    user.write("the user's own file");
    user.close();
    const QJsonObject one = m_mirror->mirrorArtifact(descriptorFor(newVersion("first"), QStringLiteral("Pasirasyta/a.b.pdf")));
    // The user's own file is left where it is and the first artifact moves aside to number 1.
    QCOMPARE(one.value("path").toString(), m_device->root.filePath(QStringLiteral("Pasirasyta/a_1.b.pdf")));
    const QJsonObject two = m_mirror->mirrorArtifact(descriptorFor(newVersion("second"), QStringLiteral("Pasirasyta/a.b.pdf")));
    QCOMPARE(two.value("path").toString(), m_device->root.filePath(QStringLiteral("Pasirasyta/a_2.b.pdf")));
    // The same content as the file at the target: reused, nothing written.
    const QJsonObject same =
        m_mirror->mirrorArtifact(descriptorFor(newVersion("the user's own file"), QStringLiteral("Pasirasyta/a.b.pdf")));
    // Equal content is matched against the file at the target, so its path is returned and the
    // user's bytes stay unchanged.
    QCOMPARE(same.value("path").toString(), target);
    QCOMPARE(readAll(target), QByteArray("the user's own file"));
    QCOMPARE(filesUnder(m_device->root.path()),
             (QStringList{"Pasirasyta/a.b.pdf", "Pasirasyta/a_1.b.pdf", "Pasirasyta/a_2.b.pdf"}));

    // A URL-encoded name keeps its percent signs in the free name.
    QFile encoded(m_device->root.filePath(QStringLiteral("Pasirasyta/Sutartis%2C.pdf")));
    QVERIFY(encoded.open(QIODevice::WriteOnly));
    encoded.write("the user's own file");
    encoded.close();
    const QJsonObject three =
        m_mirror->mirrorArtifact(descriptorFor(newVersion("third"), QStringLiteral("Pasirasyta/Sutartis%2C.pdf")));
    // "%2C" stays literal and the number goes before .pdf, so choosing the free name leaves the
    // percent sign undecoded.
    QCOMPARE(three.value("path").toString(), m_device->root.filePath(QStringLiteral("Pasirasyta/Sutartis%2C_1.pdf")));
}

void TestArtifactMirror::queueStatesThroughFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("pathPrefix");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("lastError");   // a prefix
    QTest::newRow("hash mismatch") << "wrong_hash" << "/sign/app/documents/" << QString() << "FAILED"
                                   << "ORVANE_SIGN_MIRROR_HASH_MISMATCH";
    QTest::newRow("purged: 410") << "purge" << QString() << QString() << "EXPIRED_PURGED" << "ORVANE_SIGN_DOWNLOAD_FAILED_410";
    // The acknowledgement answers ok false with a lower-case not-found code; the item still
    // becomes EXPIRED_PURGED and keeps that code as its error.
    QTest::newRow("lower-case not found on the acknowledgement")
        << "ok_false" << "/sign/api/v1/delivery/ack" << "sign_document_not_found" << "EXPIRED_PURGED"
        << "sign_document_not_found";
    QTest::newRow("download cut short") << "truncated" << "/sign/app/documents/" << QString() << "FAILED"
                                        << "ORVANE_SIGN_DOWNLOAD_INCOMPLETE";
}

// Each row checks that the failure text the call returns begins with the expected prefix and
// equals the queue item's stored last error.
void TestArtifactMirror::queueStatesThroughFaults()
{
    QFETCH(QString, fault);
    QFETCH(QString, pathPrefix);
    QFETCH(QString, code);
    QFETCH(QString, status);
    QFETCH(QString, lastError);
    const QJsonObject version = newVersion("%PDF-1.4 faulted");
    const QString artifactId = version.value("id").toString();
    if (fault == QLatin1String("purge")) {
        QNetworkAccessManager network;
        std::unique_ptr<QNetworkReply> reply(network.post(
            QNetworkRequest(QUrl(m_service.origin() + "/__standin/versions/" + artifactId + "/purge")), QByteArray()));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(5000));
    } else {
        StandinServer::Fault queued;
        queued.kind = fault;
        queued.pathPrefix = pathPrefix;
        queued.code = code;
        m_service.queueFault(queued);
    }
    const QString failure = failureOf([&] { m_mirror->mirrorArtifact(descriptorFor(version, QStringLiteral("x.pdf"))); });
    // On a mismatch the actual failure text is printed.
    QVERIFY2(failure.startsWith(lastError), qPrintable(failure));
    const MirrorItem item = m_device->store.getMirrorItem(artifactId).value_or(MirrorItem());
    QCOMPARE(item.status, status);
    // The whole failure text, not only its prefix, is stored as the item's last error.
    QCOMPARE(item.lastError, failure);
    // Nothing half-written is left in the root.
    for (const QString &file : filesUnder(m_device->root.path()))
        QVERIFY2(!file.endsWith(QLatin1String(".partial")), qPrintable(file));
}

// A failing acknowledgement after a good download leaves the item FAILED but with its local
// version id recorded, so the retry only has to acknowledge.
void TestArtifactMirror::acknowledgementFailureIsRetriedWithoutADownload()
{
    const QJsonObject version = newVersion("%PDF-1.4 ack later");
    const QString artifactId = version.value("id").toString();
    StandinServer::Fault fault;
    // An HTML 500 answer, queued for the acknowledgement path only.
    fault.kind = QStringLiteral("html_500");
    fault.pathPrefix = QStringLiteral("/sign/api/v1/delivery/ack");
    m_service.queueFault(fault);
    QVERIFY(!failureOf([&] { m_mirror->mirrorArtifact(descriptorFor(version, QStringLiteral("y.pdf"))); }).isEmpty());
    const MirrorItem item = m_device->store.getMirrorItem(artifactId).value_or(MirrorItem());
    QCOMPARE(item.status, QStringLiteral("FAILED"));
    // A non-empty local version id shows the file was written and recorded before the
    // acknowledgement failed.
    QVERIFY(!item.localVersionId.isEmpty());
    const int downloads = downloadsOf(artifactId);

    // The retry picks up the one FAILED item, acknowledges it without downloading again and
    // reports no errors; the second retry finds nothing left to attempt.
    const QJsonObject retried = m_mirror->retryMirrorQueue();
    QCOMPARE(retried.value("attempted").toInt(), 1);
    QCOMPARE(retried.value("acknowledged").toInt(), 1);
    QCOMPARE(retried.value("errors").toArray(), QJsonArray());
    QCOMPARE(downloadsOf(artifactId), downloads);
    QCOMPARE(m_device->store.getMirrorItem(artifactId).value_or(MirrorItem()).status, QStringLiteral("ACKNOWLEDGED"));
    QCOMPARE(m_mirror->retryMirrorQueue().value("attempted").toInt(), 0);
}

// A reveal needs an operation id and a cancel flag; the first call downloads the file, the second
// finds the local copy and downloads nothing.
void TestArtifactMirror::revealUsesAMatchingLocalCopy()
{
    const QByteArray content = "%PDF-1.4 reveal me";
    const QJsonObject version = newVersion(content);
    QJsonObject descriptor = descriptorFor(version, QStringLiteral("Pasirasyta/r.pdf"));
    descriptor.insert("operationId", "op-1");
    // Shared with the mirror as the cancel flag; false lets the reveal run, true makes it stop.
    const auto flag = std::make_shared<std::atomic<bool>>(false);
    const QJsonObject downloaded = m_mirror->prepareReveal(descriptor, flag);
    QCOMPARE(downloaded.value("mirrored").toBool(), true);
    QCOMPARE(downloaded.value("resolutionSource").toString(), QStringLiteral("download"));
    QCOMPARE(readAll(downloaded.value("path").toString()), content);

    const int downloads = downloadsOf(version.value("id").toString());
    const QJsonObject local = m_mirror->prepareReveal(descriptor, flag);
    QCOMPARE(local.value("mirrored").toBool(), false);
    QCOMPARE(local.value("path").toString(), downloaded.value("path").toString());
    QCOMPARE(downloadsOf(version.value("id").toString()), downloads);
    // Only the local-copy answer is checked for this marker.
    QVERIFY(local.value("preparedArtifactReveal").toBool());

    // A null flag stands for an operation that was never registered, and the call fails with that
    // code before any work.
    QCOMPARE(failureOf([&] { m_mirror->prepareReveal(descriptor, nullptr); }),
             QStringLiteral("ORVANE_SIGN_ARTIFACT_REVEAL_OPERATION_NOT_REGISTERED: Artifact reveal operation was not registered."));
    // Setting the flag before the call makes it fail as cancelled even though a matching local
    // copy now exists.
    flag->store(true);
    QCOMPARE(failureOf([&] { m_mirror->prepareReveal(descriptor, flag); }),
             QStringLiteral("ORVANE_SIGN_ARTIFACT_REVEAL_CANCELLED: ORVANE_SIGN_ARTIFACT_REVEAL_CANCELLED"));
}

// The download drips with dripMs 20 and is cancelled after 300 ms; the call must end within 5 s
// and leave no file, partial or final, in the root.
void TestArtifactMirror::revealCancelledDuringTheDownloadLeavesNothing()
{
    const QJsonObject version = newVersion(QByteArray(4000, 'd'));
    StandinServer::Fault drip;
    drip.kind = QStringLiteral("slow_drip");
    drip.pathPrefix = QStringLiteral("/sign/app/documents/");
    drip.dripMs = 20;
    m_service.queueFault(drip);
    QJsonObject descriptor = descriptorFor(version, QStringLiteral("Pasirasyta/slow.pdf"));
    descriptor.insert("operationId", "op-slow");
    const auto flag = std::make_shared<std::atomic<bool>>(false);
    // The timer fires on this thread's event loop, so prepareReveal must let events run while it
    // downloads or the flag would never be set in time.
    QTimer::singleShot(300, [flag] { flag->store(true); });
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(failureOf([&] { m_mirror->prepareReveal(descriptor, flag); }),
             QStringLiteral("ORVANE_SIGN_ARTIFACT_REVEAL_CANCELLED: ORVANE_SIGN_ARTIFACT_REVEAL_CANCELLED"));
    QVERIFY(clock.elapsed() < 5000);
    QCOMPARE(filesUnder(m_device->root.path()), QStringList());
}

// Content of exactly kRevealMaxBytes is accepted; one byte more is refused with the size-limit
// code.
void TestArtifactMirror::revealSizeLimit()
{
    const auto flag = std::make_shared<std::atomic<bool>>(false);
    for (const qint64 size : {ArtifactMirror::kRevealMaxBytes, ArtifactMirror::kRevealMaxBytes + 1}) {
        const QJsonObject version = newVersion(QByteArray(size, 'z'));
        QJsonObject descriptor = descriptorFor(version, QStringLiteral("big-%1.pdf").arg(size));
        descriptor.insert("operationId", "op-big");
        const QString failure = failureOf([&] { m_mirror->prepareReveal(descriptor, flag); });
        if (size == ArtifactMirror::kRevealMaxBytes) {
            QCOMPARE(failure, QString());
        } else {
            QCOMPARE(failure, QStringLiteral("ORVANE_SIGN_ARTIFACT_REVEAL_FILE_TOO_LARGE: "
                                             "Downloaded artifact exceeds the local file size limit."));
        }
    }
    // The refused download leaves nothing behind, so only the file at the limit remains.
    QCOMPARE(filesUnder(m_device->root.path()), QStringList{QStringLiteral("big-%1.pdf").arg(ArtifactMirror::kRevealMaxBytes)});
}

// Both variables are set before the application and the test object are built; the base URL
// matches the port initTestCase binds.
int main(int argc, char *argv[])
{
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
    QCoreApplication app(argc, argv);
    TestArtifactMirror test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_artifactmirror.moc"
