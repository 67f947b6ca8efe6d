// UpdateManager against the in-process stand-in's feed: the whole way to "ready", every
// installer variant through the real signature check (osslsigncode), download faults, cancel,
// failing checks, the start-up restore, the confirmed install, and the bridge's update methods.
#include "updatetesting.h"

#include "bridge/desktopbridge.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "update/authenticodecheck.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

using namespace UpdateTesting;

namespace {

const QString kSizeOrOrigin = QStringLiteral("Naujinimo atsisiuntimas pažeidė leistino dydžio arba HTTPS kilmės taisyklę.");
const QString kUntrusted = QStringLiteral("Naujinimo skaitmeninis parašas nepatikimas. Diegimas sustabdytas. ");

struct DialogSeen
{
    QString title;
    QString text;
    int shown = 0;
};

// Answers the next question box with `button` and records what it said.
void answerNextDialog(QMessageBox::StandardButton button, DialogSeen *seen)
{
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, button, seen] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        seen->title = box->windowTitle();
        seen->text = box->text();
        ++seen->shown;
        box->button(button)->click();
        poll->deleteLater();
    });
    poll->start(20);
}

}  // namespace

class TestUpdateManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void checkDownloadVerifyReady();
    void verification_data();
    void verification();
    void testRootOnlyWithLocalFeed();
    void downloadFaults_data();
    void downloadFaults();
    void cancelThenStartFromZero();
    void failingCheck_data();
    void failingCheck();
    void brokenManifests_data();
    void brokenManifests();
    void notNewerRemovesTheDownload();
    void startupRestore_data();
    void startupRestore();
    void install();
    void bridgeMethods();

private:
    std::unique_ptr<UpdateManager> makeManager();
    // check → available, then download → a settled state
    QString checkAndDownload(UpdateManager &manager);
    void publish(const QString &variant);

    QTemporaryDir m_temp;
    StandinServer m_server;
    QString m_variant = QStringLiteral("valid");
};

void TestUpdateManager::initTestCase()
{
    QString error;
    QVERIFY2(startFeed(m_server, m_temp.filePath(QStringLiteral("feed")), 96 * 1024, &error), qPrintable(error));
}

void TestUpdateManager::init()
{
    clearUpdates();
    m_server.clearFaults();
    m_server.setManifestBreak(QString());
    publish(QStringLiteral("valid"));
}

void TestUpdateManager::cleanup()
{
    UpdateManager::setInstallerLauncherForTesting({});
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED", "1");
    qputenv("ORVANE_SIGN_UPDATE_TEST_ROOT", m_server.updateTestRoot().toUtf8());
}

void TestUpdateManager::publish(const QString &variant)
{
    if (variant == m_variant)
        return;
    QString error;
    QVERIFY2(m_server.publishUpdate(variant, QStringLiteral("0.3.0"), 96 * 1024, &error), qPrintable(error));
    m_variant = variant;
}

std::unique_ptr<UpdateManager> TestUpdateManager::makeManager()
{
    return std::make_unique<UpdateManager>(nullptr);
}

QString TestUpdateManager::checkAndDownload(UpdateManager &manager)
{
    manager.checkForUpdates(true);
    if (!waitSettled(manager, 20000) || manager.state() != QLatin1String("available"))
        return manager.state();
    manager.startUpdate();
    waitSettled(manager, 60000);
    return manager.state();
}

void TestUpdateManager::checkDownloadVerifyReady()
{
    auto manager = makeManager();
    QCOMPARE(manager->status().value(QLatin1String("state")).toString(), QStringLiteral("idle"));
    QCOMPARE(manager->status().value(QLatin1String("action")).toString(), QStringLiteral("check"));
    QSignalSpy spy(manager.get(), &UpdateManager::statusChanged);

    manager->checkForUpdates(true);
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("available"), 20000);
    const QJsonObject available = manager->status();
    QCOMPARE(available.value(QLatin1String("action")).toString(), QStringLiteral("download"));
    QCOMPARE(available.value(QLatin1String("version")).toString(), QStringLiteral("0.3.0"));
    QCOMPARE(available.value(QLatin1String("currentVersion")).toString(), QStringLiteral("0.2.5"));
    QCOMPARE(available.value(QLatin1String("message")).toString(), QStringLiteral("Prieinamas Orvane Sign 0.3.0 naujinimas."));
    QCOMPARE(available.value(QLatin1String("downloadedPathAvailable")).toBool(), false);

    manager->startUpdate();
    QTRY_VERIFY_WITH_TIMEOUT(isSettled(manager->state()), 60000);
    QCOMPARE(manager->message(), QStringLiteral("Orvane Sign 0.3.0 naujinimas paruoštas diegti."));
    QCOMPARE(statesSeen(spy), (QStringList{"checking", "available", "downloading", "verifying", "ready"}));
    const QStringList messages = messagesSeen(spy);
    QVERIFY(messages.contains(QStringLiteral("Atsisiunčiamas Orvane Sign 0.3.0 naujinimas.")));
    QVERIFY(messages.indexOf(QStringLiteral("Tikrinama naujinimo SHA-512 kontrolinė suma."))
            < messages.indexOf(QStringLiteral("Tikrinamas naujinimo skaitmeninis parašas.")));
    const QJsonObject ready = manager->status();
    QCOMPARE(ready.value(QLatin1String("action")).toString(), QStringLiteral("install"));
    QCOMPARE(ready.value(QLatin1String("progress")).toInt(), 100);
    QCOMPARE(ready.value(QLatin1String("downloadedPathAvailable")).toBool(), true);
    QCOMPARE(updateFiles(), (QStringList{kInstallerName, QStringLiteral("ready.json")}));

    // The readiness record holds the manifest, digest included, and passes the manifest rules.
    QFile record(UpdateManager::readinessRecordPath());
    QVERIFY(record.open(QIODevice::ReadOnly));
    const ManifestCheck check = parseManifest(record.readAll(), UpdateManager::feedUrl(), QStringLiteral("0.2.5"), true);
    QVERIFY2(check.ok, qPrintable(check.error));
    QCOMPARE(check.manifest.sha512, UpdateManager::hashDownloadedInstaller(manager->installerPath()));

    // Both requests carried the updater's User-Agent.
    int requests = 0;
    for (const QJsonValue &entry : m_server.requestLog()) {
        if (entry.toObject().value(QLatin1String("path")).toString().startsWith(QLatin1String("/downloads/"))) {
            QCOMPARE(entry.toObject().value(QLatin1String("user_agent")).toString(), QStringLiteral("OrvaneSignNext/0.2.5"));
            ++requests;
        }
    }
    QCOMPARE(requests, 2);
}

void TestUpdateManager::verification_data()
{
    QTest::addColumn<QString>("variant");
    QTest::addColumn<bool>("withTestRoot");
    QTest::addColumn<QString>("state");
    QTest::newRow("valid") << "valid" << true << "ready";
    QTest::newRow("other signer name") << "other_signer" << true << "verify_failed";
    QTest::newRow("unsigned") << "unsigned" << true << "verify_failed";
    QTest::newRow("no time stamp") << "no_timestamp" << true << "verify_failed";
    QTest::newRow("byte changed after signing") << "byte_changed" << true << "verify_failed";
    QTest::newRow("untrusted chain") << "untrusted" << true << "verify_failed";
    QTest::newRow("expired signer") << "expired" << true << "verify_failed";
    QTest::newRow("valid, test root not trusted") << "valid" << false << "verify_failed";
}

void TestUpdateManager::verification()
{
    QFETCH(QString, variant);
    QFETCH(bool, withTestRoot);
    QFETCH(QString, state);
    publish(variant);
    if (!withTestRoot)
        qunsetenv("ORVANE_SIGN_UPDATE_TEST_ROOT");
    auto manager = makeManager();
    QCOMPARE(checkAndDownload(*manager), state);
    if (state == QLatin1String("ready")) {
        QCOMPARE(updateFiles(), (QStringList{kInstallerName, QStringLiteral("ready.json")}));
        return;
    }
    QVERIFY2(manager->message().startsWith(kUntrusted), qPrintable(manager->message()));
    // A doubtful installer is never kept.
    QCOMPARE(updateFiles(), QStringList());
    QVERIFY(manager->installerPath().isEmpty());
    QCOMPARE(manager->status().value(QLatin1String("action")).toString(), QStringLiteral("download"));
}

void TestUpdateManager::testRootOnlyWithLocalFeed()
{
    // The same valid installer: trusted with the flag, not without it (the test root is then ignored).
    const QString installer = m_temp.filePath(QStringLiteral("feed/published/") + kInstallerName);
    for (const bool flag : {true, false}) {
        qputenv("ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED", flag ? "yes" : "0");
        AuthenticodeCheck check;
        QSignalSpy finished(&check, &AuthenticodeCheck::finished);
        QVERIFY(check.start(installer));
        QVERIFY(finished.wait(60000));
        const QJsonObject facts = QJsonDocument::fromJson(check.outcome().output).object();
        QCOMPARE(facts.value(QLatin1String("SignerName")).toString(), QStringLiteral("Quorvent, UAB"));
        QCOMPARE(facts.value(QLatin1String("Timestamped")).toBool(), true);
        QCOMPARE(facts.value(QLatin1String("Status")).toString(), flag ? QStringLiteral("Valid") : QStringLiteral("NotTrusted"));
        QCOMPARE(check.outcome().exitCode == 0, flag);
    }
}

void TestUpdateManager::downloadFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("manifestBreak");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("message");
    QTest::newRow("more bytes than the manifest's size") << "oversize" << "" << "download_failed" << kSizeOrOrigin;
    QTest::newRow("manifest size short of the file") << "" << "short_size" << "download_failed" << kSizeOrOrigin;
    QTest::newRow("redirect to another host") << "redirect" << "" << "download_failed" << kSizeOrOrigin;
    QTest::newRow("wrong hash") << "wrong_hash" << "" << "verify_failed" << "Naujinimo SHA-512 kontrolinė suma neteisinga.";
    QTest::newRow("cut short") << "truncated" << "" << "download_failed" << "Naujinimo atsisiųsti nepavyko: ";
    QTest::newRow("server error") << "empty" << "" << "download_failed" << "Naujinimo atsisiųsti nepavyko: ";
}

void TestUpdateManager::downloadFaults()
{
    QFETCH(QString, fault);
    QFETCH(QString, manifestBreak);
    QFETCH(QString, state);
    QFETCH(QString, message);
    m_server.setManifestBreak(manifestBreak);
    if (!fault.isEmpty()) {
        StandinServer::Fault queued;
        queued.kind = fault;
        queued.pathPrefix = kInstallerPrefix;
        m_server.queueFault(queued);
    }
    auto manager = makeManager();
    QCOMPARE(checkAndDownload(*manager), state);
    QVERIFY2(manager->message().startsWith(message), qPrintable(manager->message()));
    QCOMPARE(updateFiles(), QStringList());
}

void TestUpdateManager::cancelThenStartFromZero()
{
    StandinServer::Fault drip;
    drip.kind = QStringLiteral("slow_drip");
    drip.dripMs = 5;
    drip.pathPrefix = kInstallerPrefix;
    m_server.queueFault(drip);
    auto manager = makeManager();
    manager->checkForUpdates(true);
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("available"), 20000);
    manager->startUpdate();
    QCOMPARE(manager->state(), QStringLiteral("downloading"));
    QCOMPARE(manager->status().value(QLatin1String("action")).toString(), QStringLiteral("cancel"));
    const QString part = QDir(UpdateManager::updatesDirectory()).filePath(kInstallerName + QLatin1String(".part"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > 10, 20000);

    manager->cancelUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("available"), 10000);
    QCOMPARE(manager->message(), QStringLiteral("Naujinimo atsisiuntimas atšauktas. Galite tęsti vėliau."));
    QCOMPARE(manager->status().value(QLatin1String("progress")).toInt(), 0);
    QCOMPARE(updateFiles(), QStringList());

    m_server.clearRequestLog();
    manager->startUpdate();
    QTRY_VERIFY_WITH_TIMEOUT(isSettled(manager->state()), 60000);
    QCOMPARE(manager->state(), QStringLiteral("ready"));
    // The second download asked for the whole file again.
    const QJsonArray log = m_server.requestLog();
    QCOMPARE(log.size(), 1);
    QVERIFY(!log.at(0).toObject().value(QLatin1String("header_names")).toArray().contains(QStringLiteral("range")));
}

void TestUpdateManager::failingCheck_data()
{
    QTest::addColumn<QString>("before");        // reached first: idle, available or ready
    QTest::addColumn<QString>("fault");         // on the feed
    QTest::addColumn<QString>("manifestBreak");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("message");
    const QString network = QStringLiteral("Nepavyko patikrinti naujinimų: ");
    QTest::newRow("server error, nothing known") << "idle" << "empty" << "" << "check_failed" << network;
    QTest::newRow("redirect to another host") << "idle" << "redirect" << "" << "check_failed" << network;
    QTest::newRow("manifest refused")
        << "idle" << "" << "publisher" << "check_failed"
        << "Naujinimo manifestas atmestas: Update publisher is not trusted.";
    QTest::newRow("manifest over 65536 bytes")
        << "idle" << "" << "size" << "check_failed" << "Naujinimo manifestas atmestas: Update manifest size is invalid.";
    QTest::newRow("server error while available") << "available" << "empty" << "" << "available" << network;
    QTest::newRow("server error while ready") << "ready" << "html_500" << "" << "ready" << network;
    QTest::newRow("manifest refused while ready")
        << "ready" << "" << "sha512" << "ready" << "Naujinimo manifestas atmestas: Update SHA-512 digest is invalid.";
}

void TestUpdateManager::failingCheck()
{
    QFETCH(QString, before);
    QFETCH(QString, fault);
    QFETCH(QString, manifestBreak);
    QFETCH(QString, state);
    QFETCH(QString, message);
    auto manager = makeManager();
    if (before == QLatin1String("available")) {
        manager->checkForUpdates(false);
        QTRY_COMPARE_WITH_TIMEOUT(manager->state(), before, 20000);
    } else if (before == QLatin1String("ready")) {
        QCOMPARE(checkAndDownload(*manager), before);
    }
    const QStringList filesBefore = updateFiles();
    m_server.setManifestBreak(manifestBreak);
    if (!fault.isEmpty()) {
        StandinServer::Fault queued;
        queued.kind = fault;
        queued.pathPrefix = StandinServer::updateFeedPath();
        m_server.queueFault(queued);
    }
    manager->checkForUpdates(true);
    QTRY_VERIFY_WITH_TIMEOUT(isSettled(manager->state()), 20000);
    QCOMPARE(manager->state(), state);
    QVERIFY2(manager->message().startsWith(message), qPrintable(manager->message()));
    // A failing check never discards a verified installer.
    QCOMPARE(updateFiles(), filesBefore);
}

void TestUpdateManager::brokenManifests_data()
{
    QTest::addColumn<QString>("manifestBreak");
    QTest::addColumn<QString>("rule");
    QTest::newRow("over 65536 bytes") << "size" << "Update manifest size is invalid.";
    QTest::newRow("not an object") << "json" << "Update manifest is not valid JSON.";
    QTest::newRow("schema 2") << "schema" << "Update manifest product or schema is invalid.";
    QTest::newRow("other product") << "product" << "Update manifest product or schema is invalid.";
    QTest::newRow("pre-release") << "prerelease" << "Update version must be a stable semantic version.";
    QTest::newRow("build id") << "build_id" << "Update build identity is invalid.";
    QTest::newRow("publisher") << "publisher" << "Update publisher is not trusted.";
    QTest::newRow("digest") << "sha512" << "Update SHA-512 digest is invalid.";
    QTest::newRow("installer size") << "installer_size" << "Update installer size is invalid.";
    QTest::newRow("installer URL") << "installer_url" << "Update installer URL is invalid.";
    QTest::newRow("file name") << "file_name" << "Update installer filename is invalid.";
    QTest::newRow("origin") << "origin" << "Update installer origin is not trusted.";
}

void TestUpdateManager::brokenManifests()
{
    QFETCH(QString, manifestBreak);
    QFETCH(QString, rule);
    m_server.setManifestBreak(manifestBreak);
    auto manager = makeManager();
    manager->checkForUpdates(false);
    QVERIFY(waitSettled(*manager, 20000));
    QCOMPARE(manager->state(), QStringLiteral("check_failed"));
    QCOMPARE(manager->message(), QStringLiteral("Naujinimo manifestas atmestas: ") + rule);
    QCOMPARE(manager->status().value(QLatin1String("action")).toString(), QStringLiteral("check"));
}

void TestUpdateManager::notNewerRemovesTheDownload()
{
    auto manager = makeManager();
    QCOMPARE(checkAndDownload(*manager), QStringLiteral("ready"));
    m_server.setManifestBreak(QStringLiteral("current"));
    manager->checkForUpdates(true);
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("current"), 20000);
    QCOMPARE(manager->message(), QStringLiteral("Naudojate naujausią Orvane Sign versiją."));
    QCOMPARE(manager->status().value(QLatin1String("version")).toString(), QString());
    QCOMPARE(updateFiles(), QStringList());
}

void TestUpdateManager::startupRestore_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("state");
    QTest::newRow("record and installer whole") << "none" << "ready";
    QTest::newRow("installer one byte short") << "short" << "idle";
    QTest::newRow("installer missing") << "missing" << "idle";
    QTest::newRow("record cut short") << "record" << "idle";
    QTest::newRow("local feed no longer allowed") << "flag" << "idle";
}

void TestUpdateManager::startupRestore()
{
    QFETCH(QString, change);
    QFETCH(QString, state);
    QString installer;
    {
        auto first = makeManager();
        QCOMPARE(checkAndDownload(*first), QStringLiteral("ready"));
        installer = first->installerPath();
    }
    const QDir folder(UpdateManager::updatesDirectory());
    // Leftovers of other runs: another version, a partial download, a save's temporary.
    for (const QString &stray : {QStringLiteral("OrvaneSignNextSetup-0.2.9.exe"), kInstallerName + QLatin1String(".part"),
                                 QStringLiteral("ready.json.Ab12Cd")}) {
        QFile file(folder.filePath(stray));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("stray");
    }
    if (change == QLatin1String("short"))
        QVERIFY(QFile::resize(installer, QFileInfo(installer).size() - 1));
    else if (change == QLatin1String("missing"))
        QVERIFY(QFile::remove(installer));
    else if (change == QLatin1String("record"))
        QVERIFY(QFile::resize(UpdateManager::readinessRecordPath(), 40));
    else if (change == QLatin1String("flag"))
        qputenv("ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED", "0");

    auto restarted = makeManager();
    QCOMPARE(restarted->state(), state);
    if (state == QLatin1String("ready")) {
        QCOMPARE(restarted->message(), QStringLiteral("Naujinimas paruoštas diegti."));
        QCOMPARE(restarted->status().value(QLatin1String("version")).toString(), QStringLiteral("0.3.0"));
        QCOMPARE(restarted->status().value(QLatin1String("progress")).toInt(), 100);
        QCOMPARE(updateFiles(), (QStringList{kInstallerName, QStringLiteral("ready.json")}));
    } else {
        QVERIFY(!QFile::exists(UpdateManager::readinessRecordPath()));
        QCOMPARE(updateFiles(), QStringList());
    }
}

void TestUpdateManager::install()
{
    QStringList launched;
    bool launchWorks = false;
    UpdateManager::setInstallerLauncherForTesting([&](const QString &path) {
        launched << path;
        return launchWorks;
    });
    auto manager = makeManager();
    // Without a verified installer there is nothing to install.
    manager->applyUpdate();
    QCOMPARE(manager->state(), QStringLiteral("download_failed"));
    QCOMPARE(manager->message(), QStringLiteral("Naujinimo failą reikia atsisiųsti dar kartą."));
    QCOMPARE(checkAndDownload(*manager), QStringLiteral("ready"));

    DialogSeen seen;
    answerNextDialog(QMessageBox::No, &seen);
    manager->startUpdate();   // in "ready" it installs
    QTRY_COMPARE_WITH_TIMEOUT(seen.shown, 1, 60000);
    QCOMPARE(seen.title, QStringLiteral("Įdiegti Orvane Sign naujinimą"));
    QCOMPARE(seen.text, QStringLiteral("Orvane Sign 0.3.0 naujinimas atsisiųstas ir patikrintas.\n\nDabar paleisti diegimą? "
                                       "Windows parodys administratoriaus (UAC) patvirtinimą."));
    QTRY_COMPARE(manager->message(), QStringLiteral("Naujinimas lieka paruoštas. Galite jį įdiegti vėliau."));
    QCOMPARE(manager->state(), QStringLiteral("ready"));
    QVERIFY(launched.isEmpty());

    answerNextDialog(QMessageBox::Yes, &seen);
    manager->applyUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("install_failed"), 60000);
    QCOMPARE(manager->message(), QStringLiteral("Nepavyko paleisti naujinimo diegimo programos."));
    QCOMPARE(manager->status().value(QLatin1String("action")).toString(), QStringLiteral("install"));
    QCOMPARE(updateFiles(), (QStringList{kInstallerName, QStringLiteral("ready.json")}));   // kept

    launchWorks = true;
    QSignalSpy started(manager.get(), &UpdateManager::installerStarted);
    answerNextDialog(QMessageBox::Yes, &seen);
    manager->startUpdate();   // in "install_failed" it installs too
    QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, 60000);
    QCOMPARE(seen.shown, 3);
    QCOMPARE(launched, (QStringList{manager->installerPath(), manager->installerPath()}));

    // A ready installer changed on disk is caught by the fresh check before any question.
    {
        QFile file(manager->installerPath());
        QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(4096));
        file.putChar('!');
    }
    manager->applyUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("verify_failed"), 60000);
    QCOMPARE(manager->message(), QStringLiteral("Naujinimo SHA-512 kontrolinė suma neteisinga."));
    QCOMPARE(seen.shown, 3);
    QCOMPARE(updateFiles(), QStringList());
}

void TestUpdateManager::bridgeMethods()
{
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
    const QString page = QStringLiteral("http://127.0.0.1:8000/sign/app/documents/");
    AppState state;
    SignUrlPolicy policy;
    DesktopBridge bridge(&state, nullptr, &policy);
    QStringList scripts;
    bridge.setScriptExecutor([&](const QString &script) { scripts << script; });

    const QVariantMap missing = bridge.invoke(QStringLiteral("sign:getUpdateStatus"), {}, page);
    QCOMPARE(missing.value(QStringLiteral("error")).toMap().value(QStringLiteral("code")).toString(),
             QStringLiteral("ORVANE_SIGN_UPDATE_MANAGER_UNAVAILABLE"));

    auto manager = makeManager();
    bridge.setUpdateManager(manager.get());
    QVariantMap result = bridge.invoke(QStringLiteral("sign:getUpdateStatus"), {}, page);
    QCOMPARE(result.value(QStringLiteral("value")).toMap().value(QStringLiteral("state")).toString(), QStringLiteral("idle"));
    result = bridge.invoke(QStringLiteral("sign:checkForUpdates"), {}, page);
    QCOMPARE(result.value(QStringLiteral("value")).toMap().value(QStringLiteral("state")).toString(), QStringLiteral("checking"));
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("available"), 20000);
    result = bridge.invoke(QStringLiteral("sign:startUpdate"), {}, page);
    QCOMPARE(result.value(QStringLiteral("value")).toMap().value(QStringLiteral("state")).toString(), QStringLiteral("downloading"));
    result = bridge.invoke(QStringLiteral("sign:cancelUpdate"), {}, page);
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("available"), 20000);
    result = bridge.invoke(QStringLiteral("sign:applyUpdate"), {}, page);
    QCOMPARE(result.value(QStringLiteral("value")).toMap().value(QStringLiteral("state")).toString(),
             QStringLiteral("download_failed"));
    // Every change reached the page as an update-status event carrying the status object.
    const QString event = QStringLiteral("\"type\":\"orvane-sign-update-status\"");
    QVERIFY(std::any_of(scripts.cbegin(), scripts.cend(), [&](const QString &script) {
        return script.contains(event) && script.contains(QStringLiteral("\"state\":\"checking\""));
    }));
    QVERIFY(std::any_of(scripts.cbegin(), scripts.cend(), [&](const QString &script) {
        return script.contains(event) && script.contains(QStringLiteral("\"state\":\"download_failed\""));
    }));
}

QTEST_MAIN(TestUpdateManager)
#include "test_updatemanager.moc"
