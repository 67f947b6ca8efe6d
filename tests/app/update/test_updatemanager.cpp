// UpdateManager against the in-process stand-in's feed: the whole way to "ready", every
// installer variant through the real signature check (osslsigncode and OpenSSL, revocation
// lists served by the stand-in), download faults and deadlines, cancel, failing checks,
// versions that never go back, the start-up restore, the confirmed install (also while a check
// runs, and with the file changed while the question waits), the bridge's update methods, and a
// packaged build that fetches and starts nothing.
#include "updatetesting.h"

#include "bridge/desktopbridge.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "update/authenticodecheck.h"
#include "update/installerlauncher.h"
#include "updateinstallers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

using namespace UpdateTesting;

namespace {

// Expected messages are matched with startsWith or compared whole, so the constants below must
// match the manager's wording character for character, trailing space included. This one is the
// common result for an oversized body, a short manifest size and any redirect off the feed's
// origin.
const QString kSizeOrOrigin = QStringLiteral("Naujinimo atsisiuntimas pažeidė leistino dydžio arba HTTPS kilmės taisyklę.");
// The trailing space matters: rows in verification_data append the specific refusal reason
// straight after it, e.g. "not signed" or "certificate revoked".
const QString kUntrusted = QStringLiteral("Naujinimo skaitmeninis parašas nepatikimas. Diegimas sustabdytas. ");
// Used only as a prefix. The manager appends " (" plus the list URL and the network error, and the
// rows of verification_data match just as much of that as they can predict.
const QString kNotCheckable = QStringLiteral("Nepavyko patikrinti, ar naujinimo parašo sertifikatas neatšauktas. Naujinimas "
                                             "paliktas; patikrinimas bus pakartotas vėliau. revocation not checkable");
// Expected once 0.3.0 has been offered or verified and a feed then names a lower or equal version.
// The version in parentheses is the highest one recorded, not the one the feed offered.
const QString kOlderThanSeen = QStringLiteral("Naujinimo manifestas atmestas: older than a version already seen (0.3.0)");
// The revocation list path the StandinServer serves for the test root. A queued "no_answer" fault
// with this prefix stalls one fetch of the list without touching the feed or the installer.
const QString kCrlPath = QStringLiteral("/downloads/sign/desktop/win/next/stable/test-root.crl");

// A feed answer that drips one byte a second: it never stays silent for the transfer timeout.
StandinServer::Fault drippingFeed()
{
    // At 1000 ms per byte the feed body takes far longer than any test waits, yet bytes keep
    // arriving. Only an overall deadline can end the request; an idle-transfer timeout never
    // fires.
    StandinServer::Fault drip;
    drip.kind = QStringLiteral("slow_drip");
    drip.dripMs = 1000;
    // Scoped to the feed path, so the installer download is not slowed by this fault.
    drip.pathPrefix = StandinServer::updateFeedPath();
    return drip;
}

// Shared across several answerNextDialog calls in one test, so shown counts every box answered so
// far, not just the last one. The title and text hold the most recent box.
struct DialogSeen
{
    QString title;
    QString text;
    int shown = 0;
};

// Answers the next question box with `button` and records what it said; `beforeAnswer` runs
// while the question is open.
void answerNextDialog(QMessageBox::StandardButton button, DialogSeen *seen, const std::function<void()> &beforeAnswer = {})
{
    // The timer has no parent and deletes itself once it has answered. Until then it keeps polling
    // every 20 ms, so a dialog that never opens leaves it waiting for the next one in the same
    // test.
    auto *poll = new QTimer;
    // Polling is needed because the manager shows the box modally and blocks in a nested event
    // loop. This timer still fires inside that loop, so it can find and click the box. seen is
    // captured as a raw pointer and must outlive the answer.
    QObject::connect(poll, &QTimer::timeout, poll, [poll, button, seen, beforeAnswer] {
        // Ticks with no modal box open just return, so the timer can be armed before the call that
        // opens the question.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        seen->title = box->windowTitle();
        seen->text = box->text();
        ++seen->shown;
        // Runs before the click, while the manager is still waiting on the answer. This is where a
        // test can change files on disk between the check and the answer.
        if (beforeAnswer)
            beforeAnswer();
        // Assumes the box offers the requested standard button; the install questions here offer
        // Yes and No.
        box->button(button)->click();
        poll->deleteLater();
    });
    poll->start(20);
}

}  // namespace

// Each slot drives a real UpdateManager against the shared StandinServer. init resets the server's
// faults and manifest break before every slot, and cleanup resets the manager's static testing
// hooks and the environment switches after it.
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
    void revocationCheckedAgainLater();
    void readyInstallerKeptWhenRevocationCannotBeChecked();
    void testRootOnlyWithLocalFeed();
    void osslsigncodeByItsAbsolutePath();
    void downloadFaults_data();
    void downloadFaults();
    void nothingDownloadedWithoutTheCheck();
    void updatesFolderIsPrivate();
    void readinessRecordNotSaved();
    void cancelThenStartFromZero();
    void failingCheck_data();
    void failingCheck();
    void drippingFeedEndsAtItsDeadline();
    void brokenManifests_data();
    void brokenManifests();
    void notNewerFeed();
    void versionsNeverGoBack();
    void startupRestore_data();
    void startupRestore();
    void installerReplacedWhileTheQuestionWaits();
    void install();
    void installWhileACheckRuns();
    void launcherStartsOnlyTheCheckedFile();
    void bridgeMethods();
    void packagedBuildLeavesUpdatesToThePackage();

private:
    // The null argument means the manager gets no QObject parent. The unique_ptr alone owns it, so
    // leaving a scope or calling reset() acts as a program restart for the restore tests.
    std::unique_ptr<UpdateManager> makeManager();
    // check → available, then download → a settled state
    QString checkAndDownload(UpdateManager &manager);
    // Republishes only when the variant or version differs from the last one published, since each
    // publish rebuilds the signed installer and manifest on the server.
    void publish(const QString &variant, const QString &version = QStringLiteral("0.3.0"));
    // Queues a one-shot fault for requests whose path begins with pathPrefix. redirectTo is only
    // meaningful for the "redirect" kind.
    void queueFault(const QString &kind, const QString &pathPrefix, const QString &redirectTo = QString());
    // A redirect to the same path on localhost that comes back to this origin from there.
    QString roundTripVia(const QString &path) const;

    // Holds the feed directory created in initTestCase and the extra files some tests write. It
    // lives for the whole run because the server publishes from it.
    QTemporaryDir m_temp;
    StandinServer m_server;
    // Starts as "valid" at "0.3.0", which makes init's first publish a no-op. The feed's starting
    // content is therefore whatever startFeed published.
    QString m_variant = QStringLiteral("valid");
    QString m_version = QStringLiteral("0.3.0");
};

void TestUpdateManager::initTestCase()
{
    QString error;
    // 96 * 1024 = 98304 bytes is the size of every installer the server builds. It is passed again
    // on each publishUpdate so variants stay comparable in size.
    QVERIFY2(startFeed(m_server, m_temp.filePath(QStringLiteral("feed")), 96 * 1024, &error), qPrintable(error));
}

void TestUpdateManager::init()
{
    // Each slot starts with an empty updates folder, no queued faults, an unbroken manifest and
    // the valid 0.3.0 installer. Later slots therefore never see a previous slot's ready installer
    // or fault.
    clearUpdates();
    m_server.clearFaults();
    m_server.setManifestBreak(QString());
    publish(QStringLiteral("valid"));
}

void TestUpdateManager::cleanup()
{
    // The testing hooks are static, so a launcher, deadline or delivery mode set by one slot would
    // otherwise reach every later slot. Each is put back to its default here.
    UpdateManager::setInstallerLauncherForTesting({});
    UpdateManager::setDeadlinesForTesting(UpdateManager::Deadlines());
    UpdateManager::setDeliveryForTesting(UpdateManager::Delivery::Installer);
    AuthenticodeCheck::setProgramPathForTesting(QString());
    // Slots unset or change these two variables (verification, testRootOnlyWithLocalFeed,
    // startupRestore), so both are written back after every slot, also after a failing one.
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED", "1");
    qputenv("ORVANE_SIGN_UPDATE_TEST_ROOT", m_server.updateTestRoot().toUtf8());
}

void TestUpdateManager::publish(const QString &variant, const QString &version)
{
    // Skipping an unchanged publish keeps init cheap. It also means m_variant and m_version always
    // describe what the server currently offers.
    if (variant == m_variant && version == m_version)
        return;
    QString error;
    // The members are updated only after a successful publish; QVERIFY2 returns early on failure
    // and leaves them describing the old content.
    QVERIFY2(m_server.publishUpdate(variant, version, 96 * 1024, &error), qPrintable(error));
    m_variant = variant;
    m_version = version;
}

void TestUpdateManager::queueFault(const QString &kind, const QString &pathPrefix, const QString &redirectTo)
{
    StandinServer::Fault fault;
    fault.kind = kind;
    fault.pathPrefix = pathPrefix;
    fault.redirectTo = redirectTo;
    m_server.queueFault(fault);
}

QString TestUpdateManager::roundTripVia(const QString &path) const
{
    QUrl back(m_server.origin() + path);
    // Same port and path under the host name localhost. It reaches the same server but counts as a
    // different origin, so the manager sees the request leave its origin even though it returns.
    QUrl away(QStringLiteral("http://localhost:%1%2").arg(m_server.port()).arg(path));
    // The server reads the fault from the query string: the first hop to localhost answers with a
    // redirect to the percent-encoded back URL, completing the away-and-back trip.
    away.setQuery(QStringLiteral("standin_fault=redirect&standin_redirect=") + QString::fromLatin1(QUrl::toPercentEncoding(back.toString())));
    return away.toString();
}

std::unique_ptr<UpdateManager> TestUpdateManager::makeManager()
{
    return std::make_unique<UpdateManager>(nullptr);
}

QString TestUpdateManager::checkAndDownload(UpdateManager &manager)
{
    // The true argument is what the slots pass when they want a fresh check;
    // checkForUpdates(false) is used where the slot only needs a state reached.
    manager.checkForUpdates(true);
    // Returns whatever state the check settled in, e.g. "check_failed" or "current". A failed row
    // can then compare the state directly without a download being attempted.
    if (!waitSettled(manager, 20000) || manager.state() != QLatin1String("available"))
        return manager.state();
    manager.startUpdate();
    // The result of waitSettled is ignored here: the caller compares the returned state, and an
    // unsettled state such as "downloading" fails that comparison.
    waitSettled(manager, 60000);
    return manager.state();
}

void TestUpdateManager::checkDownloadVerifyReady()
{
    // The test switches are announced in the log at start and shown in every status.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Orvane Sign updater: test switches on \\(ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED, "
                                                           "ORVANE_SIGN_UPDATE_FEED_URL, ORVANE_SIGN_UPDATE_TEST_ROOT\\): feed http://127.0.0.1:")));
    // The switch warning is logged while the manager is constructed, so ignoreMessage must be
    // armed before this line. The regex pins only the start of the message, since the port varies
    // between runs.
    auto manager = makeManager();
    // Three entries, one for each switch named in the warning above; the packaged-build slot
    // expects an empty array instead.
    QCOMPARE(manager->status().value(QLatin1String("testSwitches")).toArray().size(), 3);
    QCOMPARE(manager->status().value(QLatin1String("state")).toString(), QStringLiteral("idle"));
    QCOMPARE(manager->status().value(QLatin1String("action")).toString(), QStringLiteral("check"));
    // Created after the idle status is read, so the recorded states start at "checking" and the
    // idle state never appears in statesSeen.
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
    // The exact sequence shows that verification runs as its own step between download and ready,
    // and that no state is skipped or repeated on the success path.
    QCOMPARE(statesSeen(spy), (QStringList{"checking", "available", "downloading", "verifying", "ready"}));
    const QStringList messages = messagesSeen(spy);
    QVERIFY(messages.contains(QStringLiteral("Atsisiunčiamas Orvane Sign 0.3.0 naujinimas.")));
    // The SHA-512 check must come before the signature check; indexOf returns -1 for a missing
    // message, which would make this comparison fail.
    QVERIFY(messages.indexOf(QStringLiteral("Tikrinama naujinimo SHA-512 kontrolinė suma."))
            < messages.indexOf(QStringLiteral("Tikrinamas naujinimo skaitmeninis parašas.")));
    const QJsonObject ready = manager->status();
    QCOMPARE(ready.value(QLatin1String("action")).toString(), QStringLiteral("install"));
    QCOMPARE(ready.value(QLatin1String("progress")).toInt(), 100);
    QCOMPARE(ready.value(QLatin1String("downloadedPathAvailable")).toBool(), true);
    // A ready installer leaves exactly two files in the updates folder: the installer and
    // ready.json. No ".part" file or save temporary remains.
    QCOMPARE(updateFiles(), (QStringList{kInstallerName, QStringLiteral("ready.json")}));

    // The readiness record holds the manifest, digest included, and passes the manifest rules.
    QFile record(UpdateManager::readinessRecordPath());
    QVERIFY(record.open(QIODevice::ReadOnly));
    // The saved record is run through the same parseManifest rules as a live feed, with current
    // version 0.2.5. The stored digest must equal a fresh hash of the file on disk, so a record
    // and a file that no longer match would be caught here.
    const ManifestCheck check = parseManifest(record.readAll(), UpdateManager::feedUrl(), QStringLiteral("0.2.5"), true);
    QVERIFY2(check.ok, qPrintable(check.error));
    QCOMPARE(check.manifest.sha512, UpdateManager::hashDownloadedInstaller(manager->installerPath()));

    // Both requests carried the updater's User-Agent.
    int requests = 0;
    // Counts only paths under /downloads/; the expected count of 2 covers the manifest request and
    // the installer request, and every one of them must carry the versioned User-Agent.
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
    // Each message is compared with startsWith, so rows whose text ends in a host or error detail
    // give only the part that stays the same.
    QTest::addColumn<QString>("message");   // what the message starts with
    // Only meaningful for non-ready rows: true means a revocation check that could not be
    // completed, where the installer is neither trusted nor deleted.
    QTest::addColumn<bool>("kept");         // the installer stays in the updates folder
    const QString chain = kUntrusted + QStringLiteral("chain not trusted (unable to get local issuer certificate)");
    const QString version = kUntrusted + QStringLiteral("version resource missing or different");
    // The "valid" variant with the test root trusted is the only case, besides a listed but
    // unrevoked certificate, that reaches "ready".
    QTest::newRow("valid") << "valid" << true << "ready" << "Orvane Sign 0.3.0 naujinimas paruoštas diegti." << true;
    QTest::newRow("other signer name") << "other_signer" << true << "verify_failed"
                                       << kUntrusted + "wrong signer (Kitas leidejas, UAB)" << false;
    QTest::newRow("signer name in another attribute") << "smuggled_cn" << true << "verify_failed"
                                                      << kUntrusted + "wrong signer (no single common name)" << false;
    QTest::newRow("no code-signing usage") << "no_code_signing" << true << "verify_failed"
                                           << kUntrusted + "no code-signing usage" << false;
    QTest::newRow("unsigned") << "unsigned" << true << "verify_failed" << kUntrusted + "not signed" << false;
    QTest::newRow("no time stamp") << "no_timestamp" << true << "verify_failed" << kUntrusted + "time stamp missing" << false;
    QTest::newRow("time stamp from a foreign authority") << "foreign_timestamp" << true << "verify_failed"
                                                         << kUntrusted + "time stamp not verified (unable to get local issuer certificate)"
                                                         << false;
    QTest::newRow("byte changed after signing") << "byte_changed" << true << "verify_failed"
                                                << kUntrusted + "signature does not match the file" << false;
    QTest::newRow("untrusted chain") << "untrusted" << true << "verify_failed" << chain << false;
    QTest::newRow("expired signer") << "expired" << true << "verify_failed"
                                    << kUntrusted + "chain not trusted (certificate has expired)" << false;
    // The same valid installer becomes untrusted once the test-root variable is unset. Its message
    // is the same chain error as an untrusted signer.
    QTest::newRow("valid, test root not trusted") << "valid" << false << "verify_failed" << chain << false;
    QTest::newRow("version resource states an older release")
        << "wrong_version" << true << "verify_failed"
        << version + " (product \"Orvane Sign Next\", version \"0.1.0\")" << false;
    QTest::newRow("version resource missing") << "no_version" << true << "verify_failed"
                                              << version + " (no version resource)" << false;
    QTest::newRow("revocation list checked, not revoked") << "crl_listed" << true << "ready"
                                                          << "Orvane Sign 0.3.0 naujinimas paruoštas diegti." << true;
    QTest::newRow("certificate revoked") << "revoked" << true << "verify_failed" << kUntrusted + "certificate revoked" << false;
    // The list's URL names port 1 on the loopback address, where nothing listens. The connection
    // is refused rather than timing out, so the row ends quickly.
    QTest::newRow("revocation list on a closed port")
        << "crl_unreachable" << true << "verify_failed" << kNotCheckable + " (http://127.0.0.1:1/orvane-test-root.crl: " << true;
    // Uses the "revoked" variant, but the queued no_answer fault and the 1500 ms revocation
    // deadline mean the list is never read. The result is "not checkable" rather than "revoked",
    // and the installer is kept.
    QTest::newRow("revocation list server never answers")
        << "revoked" << true << "verify_failed" << kNotCheckable + " (http" << true;
}

void TestUpdateManager::verification()
{
    QFETCH(QString, variant);
    QFETCH(bool, withTestRoot);
    QFETCH(QString, state);
    QFETCH(QString, message);
    QFETCH(bool, kept);
    publish(variant);
    // The variable is written back by cleanup, so unsetting it here affects only this row.
    if (!withTestRoot)
        qunsetenv("ORVANE_SIGN_UPDATE_TEST_ROOT");
    // Keyed on the row's tag text rather than a column, so renaming that row would silently drop
    // its fault and deadline.
    if (QByteArray(QTest::currentDataTag()).contains("never answers")) {
        queueFault(QStringLiteral("no_answer"), kCrlPath);
        UpdateManager::Deadlines deadlines;
        // 1500 ms keeps the stalled list fetch well inside checkAndDownload's 60 s wait. A longer
        // default deadline could let the wait end while the state is still "verifying".
        deadlines.revocationMs = 1500;
        UpdateManager::setDeadlinesForTesting(deadlines);
    }
    auto manager = makeManager();
    QCOMPARE(checkAndDownload(*manager), state);
    QVERIFY2(manager->message().startsWith(message), qPrintable(manager->message()));
    if (state == QLatin1String("ready")) {
        QCOMPARE(updateFiles(), (QStringList{kInstallerName, QStringLiteral("ready.json")}));
        return;
    }
    // After any refusal the offered action goes back to "download", whether or not the installer
    // file was kept.
    QCOMPARE(manager->status().value(QLatin1String("action")).toString(), QStringLiteral("download"));
    if (kept) {
        // Not checkable is neither trusted nor refused: the installer waits for the next try.
        QCOMPARE(updateFiles(), QStringList{kInstallerName});
        QVERIFY(manager->status().value(QLatin1String("downloadedPathAvailable")).toBool());
        return;
    }
    // A doubtful installer is never kept.
    QCOMPARE(updateFiles(), QStringList());
    QVERIFY(manager->installerPath().isEmpty());
}

// Only the list fetch in the first verification stalls. The second check then reads the list
// normally and finds the certificate revoked.
void TestUpdateManager::revocationCheckedAgainLater()
{
    // The revocation list's server does not answer the first time: the installer is kept; the
    // next check (or the download button) checks the same file again, now with the list, which
    // says the certificate is revoked.
    publish(QStringLiteral("revoked"));
    // The fault applies to one matching request only, which is why the same list answers normally
    // on the re-check.
    queueFault(QStringLiteral("no_answer"), kCrlPath);
    UpdateManager::Deadlines deadlines;
    deadlines.revocationMs = 1500;
    UpdateManager::setDeadlinesForTesting(deadlines);
    auto manager = makeManager();
    QCOMPARE(checkAndDownload(*manager), QStringLiteral("verify_failed"));
    QVERIFY2(manager->message().startsWith(kNotCheckable), qPrintable(manager->message()));
    // Cleared so the loop at the end sees only requests made by the second check.
    m_server.clearRequestLog();
    QSignalSpy spy(manager.get(), &UpdateManager::statusChanged);
    manager->checkForUpdates(false);
    QTRY_VERIFY_WITH_TIMEOUT(statesSeen(spy).endsWith(QStringLiteral("verify_failed")), 30000);
    // No "downloading" state: the kept installer is verified again in place rather than fetched
    // anew.
    QCOMPARE(statesSeen(spy), (QStringList{"checking", "verifying", "verify_failed"}));
    QCOMPARE(manager->message(), kUntrusted + QStringLiteral("certificate revoked (/CN=Quorvent, UAB)"));
    // Once the certificate is known to be revoked, the kept installer is deleted, unlike after the
    // earlier not-checkable result.
    QCOMPARE(updateFiles(), QStringList());
    // The installer itself was not asked for again.
    for (const QJsonValue &entry : m_server.requestLog())
        QVERIFY(!entry.toObject().value(QLatin1String("path")).toString().startsWith(kInstallerPrefix));
}

void TestUpdateManager::readyInstallerKeptWhenRevocationCannotBeChecked()
{
    // Verified once; at install time the revocation list's server does not answer (offline):
    // nothing is asked or started, and the installer stays ready for a later try.
    publish(QStringLiteral("crl_listed"));
    auto manager = makeManager();
    QCOMPARE(checkAndDownload(*manager), QStringLiteral("ready"));
    // Queued only after the installer is ready, so the first verification reads the list normally
    // and only the install-time re-check stalls.
    queueFault(QStringLiteral("no_answer"), kCrlPath);
    UpdateManager::Deadlines deadlines;
    deadlines.revocationMs = 1500;
    UpdateManager::setDeadlinesForTesting(deadlines);
    DialogSeen seen;
    // The box never opens during the first applyUpdate, so this armed answer stays in place and is
    // used by the second applyUpdate further down.
    answerNextDialog(QMessageBox::No, &seen);
    manager->applyUpdate();
    QTRY_VERIFY_WITH_TIMEOUT(isSettled(manager->state()), 30000);
    QCOMPARE(manager->state(), QStringLiteral("ready"));
    QVERIFY2(manager->message().startsWith(kNotCheckable), qPrintable(manager->message()));
    QCOMPARE(manager->status().value(QLatin1String("action")).toString(), QStringLiteral("install"));
    QCOMPARE(updateFiles(), (QStringList{kInstallerName, QStringLiteral("ready.json")}));
    // The question is asked only after a completed revocation check; shown staying 0 proves the
    // stalled check stopped before the question.
    QCOMPARE(seen.shown, 0);

    // Back online, the same installer is checked and the question comes.
    manager->applyUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(seen.shown, 1, 30000);
    // The message after a "No" answer. It confirms that the answer armed earlier was used for this
    // later question.
    QTRY_COMPARE(manager->message(), QStringLiteral("Naujinimas lieka paruoštas. Galite jį įdiegti vėliau."));
}

void TestUpdateManager::testRootOnlyWithLocalFeed()
{
    // The same valid installer: trusted with the flag, not without it (the test root is then ignored).
    const QString installer = m_temp.filePath(QStringLiteral("feed/published/") + kInstallerName);
    for (const bool flag : {true, false}) {
        // "yes" counts as enabled in this slot, so the switch is not limited to the value "1".
        // cleanup writes "1" back afterwards.
        qputenv("ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED", flag ? "yes" : "0");
        AuthenticodeCheck check;
        QSignalSpy finished(&check, &AuthenticodeCheck::finished);
        QVERIFY(check.start(installer));
        QVERIFY(finished.wait(60000));
        // The check's output is a JSON object. Signer name and time stamp are read in both cases,
        // and only the trust Status differs.
        const QJsonObject facts = QJsonDocument::fromJson(check.outcome().output).object();
        QCOMPARE(facts.value(QLatin1String("SignerName")).toString(), QStringLiteral("Quorvent, UAB"));
        QCOMPARE(facts.value(QLatin1String("Timestamped")).toBool(), true);
        QCOMPARE(facts.value(QLatin1String("Status")).toString(), flag ? QStringLiteral("Valid") : QStringLiteral("NotTrusted"));
        // A zero exit code goes together with Status "Valid"; an untrusted result exits nonzero.
        QCOMPARE(check.outcome().exitCode == 0, flag);
    }
}

void TestUpdateManager::osslsigncodeByItsAbsolutePath()
{
    // An osslsigncode earlier in PATH that would call any file valid is never run.
    QTemporaryDir bin;
    const QString marker = bin.filePath(QStringLiteral("used"));
    QFile fake(bin.filePath(QStringLiteral("osslsigncode")));
    QVERIFY(fake.open(QIODevice::WriteOnly));
    // The fake program records that it ran by touching the marker, and prints lines that would
    // pass for a successful verification if its output were believed.
    fake.write(QStringLiteral("#!/bin/sh\ntouch '%1'\necho 'Signature verification: ok'\necho Succeeded\n").arg(marker).toUtf8());
    fake.close();
    QVERIFY(fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    // Puts the fake folder ahead of the real PATH, so looking up osslsigncode by name would find
    // the fake first.
    qputenv("PATH", bin.path().toUtf8() + ':' + path);
    const QString installer = m_temp.filePath(QStringLiteral("plain.exe"));
    // A minimal 4096-byte PE with no signature, so the real tool can only report it as not signed.
    QVERIFY(UpdateInstallers::writeMinimalPe(installer, 4096));
    AuthenticodeCheck check;
    QSignalSpy finished(&check, &AuthenticodeCheck::finished);
    QVERIFY(check.start(installer));
    QVERIFY(finished.wait(60000));
    // PATH is restored before the assertions, because a failing QCOMPARE returns at once and would
    // otherwise leave the fake first in PATH for later slots.
    qputenv("PATH", path);
    QCOMPARE(QJsonDocument::fromJson(check.outcome().output).object().value(QLatin1String("Status")).toString(),
             QStringLiteral("NotSigned"));
    // The absent marker shows that the fake was never executed, not merely that its output was
    // ignored.
    QVERIFY(!QFile::exists(marker));
}

void TestUpdateManager::downloadFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("manifestBreak");
    // A positive value also raises the minimum transfer rate below, so the fixed base is the part
    // of the deadline that the drip runs into.
    QTest::addColumn<int>("deadlineMs");   // the download's overall deadline, 0 for the usual one
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("message");
    // The server sends more bytes than the manifest's declared size.
    QTest::newRow("more bytes than the manifest's size") << "oversize" << "" << 0 << "download_failed" << kSizeOrOrigin;
    // The manifest understates the size while the file is unchanged, so the same size rule fires
    // from the other side.
    QTest::newRow("manifest size short of the file") << "" << "short_size" << 0 << "download_failed" << kSizeOrOrigin;
    QTest::newRow("redirect to another host") << "redirect" << "" << 0 << "download_failed" << kSizeOrOrigin;
    QTest::newRow("redirect away and back") << "round_trip" << "" << 0 << "download_failed" << kSizeOrOrigin;
    // The only download fault that ends in "verify_failed": the bytes arrive whole, and the
    // SHA-512 comparison rejects them.
    QTest::newRow("wrong hash") << "wrong_hash" << "" << 0 << "verify_failed" << "Naujinimo SHA-512 kontrolinė suma neteisinga.";
    QTest::newRow("cut short") << "truncated" << "" << 0 << "download_failed" << "Naujinimo atsisiųsti nepavyko: ";
    QTest::newRow("server error") << "empty" << "" << 0 << "download_failed" << "Naujinimo atsisiųsti nepavyko: ";
    QTest::newRow("dripping past the deadline") << "slow_drip" << "" << 1500 << "download_failed"
                                                << "Naujinimo atsisiųsti nepavyko: download timed out";
}

void TestUpdateManager::downloadFaults()
{
    QFETCH(QString, fault);
    QFETCH(QString, manifestBreak);
    QFETCH(int, deadlineMs);
    QFETCH(QString, state);
    QFETCH(QString, message);
    // An empty manifestBreak leaves the manifest intact; init also clears it before every row.
    m_server.setManifestBreak(manifestBreak);
    if (deadlineMs > 0) {
        UpdateManager::Deadlines deadlines;
        deadlines.downloadBaseMs = deadlineMs;
        // 1 << 30 is 1073741824 bytes a second. The 98304-byte installer earns essentially no
        // extra time from the rate, so the row tests the 1500 ms base.
        deadlines.downloadMinBytesPerSecond = 1 << 30;
        UpdateManager::setDeadlinesForTesting(deadlines);
    }
    // section(0, -2) drops the last slash-separated piece of the prefix. A prefix "/a/b/c" gives
    // "/a/b", which then has the full installer name appended, so the away-and-back URL names the
    // real installer file.
    if (fault == QLatin1String("round_trip"))
        queueFault(QStringLiteral("redirect"), kInstallerPrefix, roundTripVia(kInstallerPrefix.section(QLatin1Char('/'), 0, -2)
                                                                               + QLatin1Char('/') + kInstallerName));
    else if (!fault.isEmpty())
        queueFault(fault, kInstallerPrefix);
    auto manager = makeManager();
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(checkAndDownload(*manager), state);
    QVERIFY2(manager->message().startsWith(message), qPrintable(manager->message()));
    // Every download failure, including a hash mismatch, leaves the updates folder empty: no
    // partial or rejected file stays behind.
    QCOMPARE(updateFiles(), QStringList());
    if (deadlineMs > 0)
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
}

void TestUpdateManager::nothingDownloadedWithoutTheCheck()
{
    // Without osslsigncode nothing could be checked afterwards, so nothing is downloaded.
    AuthenticodeCheck::setProgramPathForTesting(m_temp.filePath(QStringLiteral("no/osslsigncode")));
    auto manager = makeManager();
    manager->checkForUpdates(true);
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("available"), 20000);
    m_server.clearRequestLog();
    manager->startUpdate();
    // Checked without waiting: the refusal happens inside startUpdate itself, before any request
    // is sent.
    QCOMPARE(manager->state(), QStringLiteral("download_failed"));
    QCOMPARE(manager->message(), QStringLiteral("Nepavyko paleisti Windows skaitmeninio parašo tikrinimo."));
    // Gives any request that had slipped out time to reach the server log before the zero count is
    // checked.
    QTest::qWait(200);
    QCOMPARE(m_server.requestLog().size(), 0);
    QCOMPARE(updateFiles(), QStringList());
}

void TestUpdateManager::updatesFolderIsPrivate()
{
    // A folder another run left open to others is made private again.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
        | QFile::WriteOther | QFile::ExeOther;
    // In Qt's flag layout 0x7755 gives owner and user read, write and execute, and group and other
    // read and execute. It is the open mode a previous run might have left.
    QVERIFY(QFile::setPermissions(UpdateManager::updatesDirectory(), QFile::Permissions(0x7755)));
    // The second call to updatesDirectory must tighten the folder. The read-back shows no group or
    // other bits and full owner access.
    const QFile::Permissions permissions = QFileInfo(UpdateManager::updatesDirectory()).permissions();
    QCOMPARE(permissions & others, QFile::Permissions());
    QVERIFY(permissions.testFlags(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // Without a usable data folder the download fails plainly instead of using the shared
    // temporary folder.
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    const QString blocked = m_temp.filePath(QStringLiteral("not-a-folder"));
    QFile file(blocked);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // XDG_DATA_HOME now names a regular file, so no folder can be created beneath it and
    // updatesDirectory reports an empty path.
    qputenv("XDG_DATA_HOME", blocked.toUtf8());
    QVERIFY(UpdateManager::updatesDirectory().isEmpty());
    // Recorded so the comparison at the end shows the failed download did not create an updates
    // folder in the shared temporary directory.
    const bool sharedBefore = QFileInfo::exists(QDir::temp().filePath(QStringLiteral("updates")));
    {
        // Scoped so the manager is destroyed before XDG_DATA_HOME is restored and the later checks
        // run.
        auto manager = makeManager();
        manager->checkForUpdates(true);
        QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("available"), 20000);
        manager->startUpdate();
        // Fails synchronously inside startUpdate, with no private folder to write the download
        // into.
        QCOMPARE(manager->state(), QStringLiteral("download_failed"));
        QCOMPARE(manager->message(), QStringLiteral("Nepavyko sukurti naujinimo failo: no private updates folder in the "
                                                    "application data folder"));
    }
    // Restored after the manager's scope ends, so it was never active with the real data folder.
    qputenv("XDG_DATA_HOME", dataHome);
    QCOMPARE(QFileInfo::exists(QDir::temp().filePath(QStringLiteral("updates"))), sharedBefore);
}

void TestUpdateManager::readinessRecordNotSaved()
{
    // The record's place is taken by a folder: the installer is ready for this run, and the
    // message says it will not be after a restart.
    QVERIFY(QDir().mkpath(UpdateManager::readinessRecordPath()));
    auto manager = makeManager();
    QCOMPARE(checkAndDownload(*manager), QStringLiteral("ready"));
    QVERIFY2(manager->message().startsWith(QStringLiteral("Orvane Sign 0.3.0 naujinimas paruoštas diegti, bet jo parengties "
                                                          "įrašo išsaugoti nepavyko (")),
             qPrintable(manager->message()));
    // The message keeps a readiness note, the save error in parentheses, and a closing note that
    // the download must be repeated after a restart. The middle varies and is not compared.
    QVERIFY(manager->message().endsWith(QStringLiteral("): iš naujo paleidus programą, naujinimą reikės atsisiųsti dar kartą.")));
    QCOMPARE(manager->status().value(QLatin1String("action")).toString(), QStringLiteral("install"));
}

void TestUpdateManager::cancelThenStartFromZero()
{
    StandinServer::Fault drip;
    drip.kind = QStringLiteral("slow_drip");
    // At 5 ms per byte the 98304-byte installer would take about 491 seconds, so the cancel below
    // always lands mid-transfer.
    drip.dripMs = 5;
    drip.pathPrefix = kInstallerPrefix;
    m_server.queueFault(drip);
    auto manager = makeManager();
    manager->checkForUpdates(true);
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("available"), 20000);
    manager->startUpdate();
    // Downloading starts at once inside startUpdate, and while it runs the offered action is
    // "cancel".
    QCOMPARE(manager->state(), QStringLiteral("downloading"));
    QCOMPARE(manager->status().value(QLatin1String("action")).toString(), QStringLiteral("cancel"));
    const QString part = QDir(UpdateManager::updatesDirectory()).filePath(kInstallerName + QLatin1String(".part"));
    // Waiting for more than 10 bytes in the ".part" file makes sure the cancel interrupts a
    // transfer that has written data, not one that has not started.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > 10, 20000);

    manager->cancelUpdate();
    // Cancel returns to "available" rather than a failure state, with progress reset to 0 and the
    // ".part" file removed.
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("available"), 10000);
    QCOMPARE(manager->message(), QStringLiteral("Naujinimo atsisiuntimas atšauktas. Galite tęsti vėliau."));
    QCOMPARE(manager->status().value(QLatin1String("progress")).toInt(), 0);
    QCOMPARE(updateFiles(), QStringList());

    // The drip fault was used by the first request, so the second download runs at full speed and
    // is the only request logged.
    m_server.clearRequestLog();
    manager->startUpdate();
    QTRY_VERIFY_WITH_TIMEOUT(isSettled(manager->state()), 60000);
    QCOMPARE(manager->state(), QStringLiteral("ready"));
    // The second download asked for the whole file again.
    const QJsonArray log = m_server.requestLog();
    QCOMPARE(log.size(), 1);
    // Checks the request headers for a Range header: the restart requests the whole file instead
    // of resuming from the bytes removed on cancel.
    QVERIFY(!log.at(0).toObject().value(QLatin1String("header_names")).toArray().contains(QStringLiteral("range")));
}

void TestUpdateManager::failingCheck_data()
{
    // "idle" needs no preparation, because a fresh manager starts there.
    QTest::addColumn<QString>("before");        // reached first: idle, available or ready
    QTest::addColumn<QString>("fault");         // on the feed
    QTest::addColumn<QString>("manifestBreak");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("message");
    const QString network = QStringLiteral("Nepavyko patikrinti naujinimų: ");
    QTest::newRow("server error, nothing known") << "idle" << "empty" << "" << "check_failed" << network;
    QTest::newRow("redirect to another host") << "idle" << "redirect" << "" << "check_failed" << network;
    QTest::newRow("redirect away and back") << "idle" << "round_trip" << "" << "check_failed"
                                            << network + "redirected to another origin (http://localhost:";
    QTest::newRow("manifest refused")
        << "idle" << "" << "publisher" << "check_failed"
        << "Naujinimo manifestas atmestas: Update publisher is not trusted.";
    QTest::newRow("manifest over 65536 bytes")
        << "idle" << "" << "size" << "check_failed" << "Naujinimo manifestas atmestas: Update manifest size is invalid.";
    QTest::newRow("server error while available") << "available" << "empty" << "" << "available" << network;
    // An HTML error body with status 500 while an installer is ready: the state stays "ready" and
    // only the message reports the failed check.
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
        // The preparation check runs before any fault or break is set, so it succeeds.
        manager->checkForUpdates(false);
        QTRY_COMPARE_WITH_TIMEOUT(manager->state(), before, 20000);
    } else if (before == QLatin1String("ready")) {
        // Downloads and verifies first, so filesBefore then holds the installer and ready.json.
        QCOMPARE(checkAndDownload(*manager), before);
    }
    const QStringList filesBefore = updateFiles();
    // Set only after the preparation, so the break affects just the check under test.
    m_server.setManifestBreak(manifestBreak);
    if (fault == QLatin1String("round_trip"))
        queueFault(QStringLiteral("redirect"), StandinServer::updateFeedPath(), roundTripVia(StandinServer::updateFeedPath()));
    else if (!fault.isEmpty())
        queueFault(fault, StandinServer::updateFeedPath());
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
    // Each row sets one manifest break on the server and expects the matching rule text after the
    // fixed refusal prefix.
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
    // Each of these refusals ends in "check_failed" with "check" offered again, since nothing was
    // available before the check.
    manager->checkForUpdates(false);
    QVERIFY(waitSettled(*manager, 20000));
    QCOMPARE(manager->state(), QStringLiteral("check_failed"));
    QCOMPARE(manager->message(), QStringLiteral("Naujinimo manifestas atmestas: ") + rule);
    QCOMPARE(manager->status().value(QLatin1String("action")).toString(), QStringLiteral("check"));
}

void TestUpdateManager::drippingFeedEndsAtItsDeadline()
{
    // One byte a second keeps the transfer timeout from firing; the overall deadline ends it.
    UpdateManager::Deadlines deadlines;
    // 2000 ms overall for the feed; the 1 s drip never lets a transfer stay idle, so only this
    // deadline can end the request.
    deadlines.feedMs = 2000;
    UpdateManager::setDeadlinesForTesting(deadlines);
    m_server.queueFault(drippingFeed());
    auto manager = makeManager();
    QElapsedTimer clock;
    clock.start();
    manager->checkForUpdates(true);
    QVERIFY(waitSettled(*manager, 30000));
    // The lower bound of 1900 ms allows for timer slack, and shows the check did not end early for
    // another reason. The upper bound shows the deadline, not the 30 s wait, ended it.
    QVERIFY2(clock.elapsed() >= 1900 && clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(manager->state(), QStringLiteral("check_failed"));
    QCOMPARE(manager->message(), QStringLiteral("Nepavyko patikrinti naujinimų: check timed out"));
}

void TestUpdateManager::notNewerFeed()
{
    // Nothing newer was ever seen: a feed at the installed version means "current".
    m_server.setManifestBreak(QStringLiteral("current"));
    auto manager = makeManager();
    manager->checkForUpdates(true);
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("current"), 20000);
    QCOMPARE(manager->message(), QStringLiteral("Naudojate naujausią Orvane Sign versiją."));
    // In "current" no version is offered, so the status carries an empty version.
    QCOMPARE(manager->status().value(QLatin1String("version")).toString(), QString());

    // With 0.3.0 verified, the same feed is a replay of an older one: refused, and the ready
    // installer stays.
    m_server.setManifestBreak(QString());
    QCOMPARE(checkAndDownload(*manager), QStringLiteral("ready"));
    // Now 0.3.0 is recorded as seen, so the same installed-version feed counts as older than what
    // was seen and is refused.
    m_server.setManifestBreak(QStringLiteral("current"));
    manager->checkForUpdates(true);
    QVERIFY(waitSettled(*manager, 20000));
    QCOMPARE(manager->state(), QStringLiteral("ready"));
    QCOMPARE(manager->message(), kOlderThanSeen);
    // The offered version stays 0.3.0 and the ready files stay, so a refused feed changes neither
    // the state nor the installer.
    QCOMPARE(manager->status().value(QLatin1String("version")).toString(), QStringLiteral("0.3.0"));
    QCOMPARE(updateFiles(), (QStringList{kInstallerName, QStringLiteral("ready.json")}));
}

void TestUpdateManager::versionsNeverGoBack()
{
    auto manager = makeManager();
    manager->checkForUpdates(true);
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("available"), 20000);

    // A replayed older feed does not replace the newer version on offer.
    publish(QStringLiteral("valid"), QStringLiteral("0.2.9"));
    manager->checkForUpdates(true);
    QVERIFY(waitSettled(*manager, 20000));
    // The check fails only in its message: the state and the offered 0.3.0 stay as they were.
    QCOMPARE(manager->state(), QStringLiteral("available"));
    QCOMPARE(manager->message(), kOlderThanSeen);
    QCOMPARE(manager->status().value(QLatin1String("version")).toString(), QStringLiteral("0.3.0"));

    publish(QStringLiteral("valid"), QStringLiteral("0.3.0"));
    QCOMPARE(checkAndDownload(*manager), QStringLiteral("ready"));
    // The highest version is stored outside the manager. It is read back here directly, and the
    // restart below depends on it surviving.
    QCOMPARE(HighestVersionRecord::load(), QStringLiteral("0.3.0"));

    // After a restart, with the downloaded files gone, 0.2.9 is still refused.
    manager.reset();
    QDir(UpdateManager::updatesDirectory()).removeRecursively();
    publish(QStringLiteral("valid"), QStringLiteral("0.2.9"));
    m_server.clearRequestLog();
    auto restarted = makeManager();
    // Nothing is restored, so the new manager starts idle even though a highest version is on
    // record.
    QCOMPARE(restarted->state(), QStringLiteral("idle"));
    restarted->checkForUpdates(true);
    QVERIFY(waitSettled(*restarted, 20000));
    QCOMPARE(restarted->state(), QStringLiteral("check_failed"));
    QCOMPARE(restarted->message(), kOlderThanSeen);
    // Unlike the earlier case, no offer was on hand, so the refusal ends in "check_failed" with no
    // version.
    QCOMPARE(restarted->status().value(QLatin1String("version")).toString(), QString());
    // A single logged request means the refused manifest stopped the manager before it requested
    // the installer.
    QCOMPARE(m_server.requestLog().size(), 1);   // the feed only, never the installer
    QCOMPARE(updateFiles(), QStringList());
}

void TestUpdateManager::startupRestore_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("state");
    QTest::newRow("record and installer whole") << "none" << "ready";
    // Every case other than "none" discards the record and the installer, and starts idle with no
    // files left.
    QTest::newRow("installer one byte short") << "short" << "idle";
    QTest::newRow("installer missing") << "missing" << "idle";
    QTest::newRow("record cut short") << "record" << "idle";
    // A record saved while the local feed was allowed is not trusted once the switch is "0".
    QTest::newRow("local feed no longer allowed") << "flag" << "idle";
}

void TestUpdateManager::startupRestore()
{
    QFETCH(QString, change);
    QFETCH(QString, state);
    QString installer;
    {
        // Scoped so the first manager is gone before the files are changed, as a real restart
        // would find them.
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
        // The restore message is shorter than the one after a fresh download, and the status keeps
        // the version and progress 100.
        QCOMPARE(restarted->message(), QStringLiteral("Naujinimas paruoštas diegti."));
        QCOMPARE(restarted->status().value(QLatin1String("version")).toString(), QStringLiteral("0.3.0"));
        QCOMPARE(restarted->status().value(QLatin1String("progress")).toInt(), 100);
        QCOMPARE(updateFiles(), (QStringList{kInstallerName, QStringLiteral("ready.json")}));
    } else {
        // A failed restore deletes the record itself, not only the installer, so the next start
        // does not try again.
        QVERIFY(!QFile::exists(UpdateManager::readinessRecordPath()));
        QCOMPARE(updateFiles(), QStringList());
    }
}

void TestUpdateManager::installerReplacedWhileTheQuestionWaits()
{
    // The answer may come long after the check: the file is checked again right before it
    // starts, so another file put under its name while the question waits never starts.
    QStringList launched;
    // Records each path the manager asks to start and reports success, so nothing real is
    // executed.
    UpdateManager::setInstallerLauncherForTesting([&](const QString &path) {
        launched << path;
        return true;
    });
    auto manager = makeManager();
    QCOMPARE(checkAndDownload(*manager), QStringLiteral("ready"));
    const QString installer = manager->installerPath();
    DialogSeen seen;
    answerNextDialog(QMessageBox::Yes, &seen, [&] {
        QFile other(installer + QLatin1String(".other"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        // The new file has the same size as the verified installer, so only the content differs.
        other.write(QByteArray(int(QFileInfo(installer).size()), 'x'));
        other.close();
        // The original is moved aside and the same-size file renamed into its place while the
        // question box is still open.
        QVERIFY(QFile::rename(installer, installer + QLatin1String(".old")));
        QVERIFY(QFile::rename(other.fileName(), installer));
    });
    manager->applyUpdate();
    // The answer was Yes, but the hash re-check at start time rejects the swapped file, and
    // verify_failed follows.
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("verify_failed"), 60000);
    QCOMPARE(seen.shown, 1);
    QCOMPARE(manager->message(), QStringLiteral("Naujinimo SHA-512 kontrolinė suma neteisinga."));
    // The launcher was never called, so the replaced file was never started.
    QVERIFY(launched.isEmpty());
}

void TestUpdateManager::install()
{
    QStringList launched;
    // Starts false, so the first confirmed install goes through the failure path before a later
    // step sets it true.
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
    // startUpdate in "ready" installs rather than downloads, so it leads to the same question as
    // applyUpdate.
    manager->startUpdate();   // in "ready" it installs
    QTRY_COMPARE_WITH_TIMEOUT(seen.shown, 1, 60000);
    QCOMPARE(seen.title, QStringLiteral("Įdiegti Orvane Sign naujinimą"));
    // No elevation prompt follows on this platform, so the question does not announce one.
    QCOMPARE(seen.text, QStringLiteral("Orvane Sign 0.3.0 naujinimas atsisiųstas ir patikrintas.\n\nDabar paleisti diegimą?"));
    QTRY_COMPARE(manager->message(), QStringLiteral("Naujinimas lieka paruoštas. Galite jį įdiegti vėliau."));
    QCOMPARE(manager->state(), QStringLiteral("ready"));
    QVERIFY(launched.isEmpty());

    answerNextDialog(QMessageBox::Yes, &seen);
    manager->applyUpdate();
    // The launcher returned false, so the state becomes "install_failed" while "install" is still
    // offered and both files are kept.
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("install_failed"), 60000);
    QCOMPARE(manager->message(), QStringLiteral("Nepavyko paleisti naujinimo diegimo programos."));
    QCOMPARE(manager->status().value(QLatin1String("action")).toString(), QStringLiteral("install"));
    QCOMPARE(updateFiles(), (QStringList{kInstallerName, QStringLiteral("ready.json")}));   // kept

    launchWorks = true;
    QSignalSpy started(manager.get(), &UpdateManager::installerStarted);
    answerNextDialog(QMessageBox::Yes, &seen);
    // startUpdate in "install_failed" also installs, bringing up the third question counted in
    // seen.
    manager->startUpdate();   // in "install_failed" it installs too
    QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, 60000);
    QCOMPARE(seen.shown, 3);
    // Two entries, because the launcher was also called for the failed attempt; both name the
    // verified installer.
    QCOMPARE(launched, (QStringList{manager->installerPath(), manager->installerPath()}));

    // A ready installer changed on disk is caught by the fresh check before any question.
    {
        QFile file(manager->installerPath());
        // Overwrites the byte at offset 4096 of the ready installer; the file is closed when it
        // goes out of scope, before applyUpdate reads it.
        QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(4096));
        file.putChar('!');
    }
    manager->applyUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("verify_failed"), 60000);
    QCOMPARE(manager->message(), QStringLiteral("Naujinimo SHA-512 kontrolinė suma neteisinga."));
    // shown is still 3 because the changed file was rejected before a fourth question opened.
    QCOMPARE(seen.shown, 3);
    // A hash mismatch at install time deletes both the installer and its record.
    QCOMPARE(updateFiles(), QStringList());
}

void TestUpdateManager::installWhileACheckRuns()
{
    QStringList launched;
    UpdateManager::setInstallerLauncherForTesting([&](const QString &path) {
        launched << path;
        return true;
    });
    auto manager = makeManager();
    QCOMPARE(checkAndDownload(*manager), QStringLiteral("ready"));
    // A check that takes its time: the ready installer stays installable meanwhile.
    m_server.queueFault(drippingFeed());
    manager->checkForUpdates(true);
    QCOMPARE(manager->state(), QStringLiteral("checking"));
    // While the check runs, the status offers "install", because the ready installer from before
    // stays usable.
    QCOMPARE(manager->status().value(QLatin1String("action")).toString(), QStringLiteral("install"));
    QSignalSpy started(manager.get(), &UpdateManager::installerStarted);
    DialogSeen seen;
    answerNextDialog(QMessageBox::Yes, &seen);
    manager->startUpdate();
    // The install completes while the slow check is still waiting on the feed.
    QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, 60000);
    QCOMPARE(launched, QStringList{manager->installerPath()});
    QCOMPARE(seen.shown, 1);
}

void TestUpdateManager::launcherStartsOnlyTheCheckedFile()
{
    // The platform launcher starts the path only while it still names the file the last check
    // read through its descriptor.
    QTemporaryDir folder;
    const QString installer = folder.filePath(QStringLiteral("setup.sh"));
    const QString marker = folder.filePath(QStringLiteral("started"));
    auto writeScript = [&](const QString &path) {
        QFile script(path);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    };
    writeScript(installer);
    // The descriptor refers to the first script's file. Removing and renaming below give the path
    // a different file while this descriptor still points at the old one.
    const int checked = ::open(QFile::encodeName(installer).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(checked >= 0);
    writeScript(installer + QLatin1String(".new"));
    QVERIFY(QFile::remove(installer));
    QVERIFY(QFile::rename(installer + QLatin1String(".new"), installer));
    // Refused: the path now names a file other than the one the descriptor was opened on.
    QVERIFY(!InstallerLauncher::startDetached(installer, checked));
    ::close(checked);
    // A descriptor of -1 is also refused, so a caller without a checked descriptor cannot start
    // anything.
    QVERIFY(!InstallerLauncher::startDetached(installer, -1));

    const int same = ::open(QFile::encodeName(installer).constData(), O_RDONLY | O_CLOEXEC);
    // Opened on the current file, so path and descriptor agree and the start is accepted.
    QVERIFY(InstallerLauncher::startDetached(installer, same));
    ::close(same);
    // The marker shows the detached script really ran.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
    QVERIFY(!InstallerLauncher::showsElevationPrompt());
}

void TestUpdateManager::bridgeMethods()
{
    // These two switches allow the bridge to accept calls from the local page URL below.
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
    const QString page = QStringLiteral("http://127.0.0.1:8000/sign/app/documents/");
    AppState state;
    SignUrlPolicy policy;
    DesktopBridge bridge(&state, nullptr, &policy);
    QStringList scripts;
    bridge.setScriptExecutor([&](const QString &script) { scripts << script; });

    // Before a manager is attached, update methods return an error object with this code rather
    // than a value.
    const QVariantMap missing = bridge.invoke(QStringLiteral("sign:getUpdateStatus"), {}, page);
    QCOMPARE(missing.value(QStringLiteral("error")).toMap().value(QStringLiteral("code")).toString(),
             QStringLiteral("ORVANE_SIGN_UPDATE_MANAGER_UNAVAILABLE"));

    auto manager = makeManager();
    bridge.setUpdateManager(manager.get());
    QVariantMap result = bridge.invoke(QStringLiteral("sign:getUpdateStatus"), {}, page);
    QCOMPARE(result.value(QStringLiteral("value")).toMap().value(QStringLiteral("state")).toString(), QStringLiteral("idle"));
    result = bridge.invoke(QStringLiteral("sign:checkForUpdates"), {}, page);
    // The bridge returns the status right after starting the call, which is already "checking".
    QCOMPARE(result.value(QStringLiteral("value")).toMap().value(QStringLiteral("state")).toString(), QStringLiteral("checking"));
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("available"), 20000);
    result = bridge.invoke(QStringLiteral("sign:startUpdate"), {}, page);
    QCOMPARE(result.value(QStringLiteral("value")).toMap().value(QStringLiteral("state")).toString(), QStringLiteral("downloading"));
    // The cancel result is not checked directly; the slot waits for the manager to settle back in
    // "available".
    result = bridge.invoke(QStringLiteral("sign:cancelUpdate"), {}, page);
    QTRY_COMPARE_WITH_TIMEOUT(manager->state(), QStringLiteral("available"), 20000);
    // No download was verified, so applyUpdate fails at once. The returned value already holds
    // "download_failed".
    result = bridge.invoke(QStringLiteral("sign:applyUpdate"), {}, page);
    QCOMPARE(result.value(QStringLiteral("value")).toMap().value(QStringLiteral("state")).toString(),
             QStringLiteral("download_failed"));
    // Every change reached the page as an update-status event carrying the status object.
    const QString event = QStringLiteral("\"type\":\"orvane-sign-update-status\"");
    // Every status change is sent to the page through the script executor as an event of this type
    // carrying the status object; two states from different steps are sampled.
    QVERIFY(std::any_of(scripts.cbegin(), scripts.cend(), [&](const QString &script) {
        return script.contains(event) && script.contains(QStringLiteral("\"state\":\"checking\""));
    }));
    QVERIFY(std::any_of(scripts.cbegin(), scripts.cend(), [&](const QString &script) {
        return script.contains(event) && script.contains(QStringLiteral("\"state\":\"download_failed\""));
    }));
}

void TestUpdateManager::packagedBuildLeavesUpdatesToThePackage()
{
    // A verified installer is ready and the feed offers it, as after a run of a build that
    // downloads installers; the packaged build neither offers it nor fetches anything.
    {
        // A manager in the default Installer delivery leaves a ready installer behind, as a run of
        // a build that downloads installers would.
        auto downloading = makeManager();
        QCOMPARE(checkAndDownload(*downloading), QStringLiteral("ready"));
    }
    const QStringList filesBefore = updateFiles();
    QStringList launched;
    UpdateManager::setInstallerLauncherForTesting([&](const QString &path) {
        launched << path;
        return true;
    });
    // Set after that manager is gone, so the next manager is the first one created in packaged
    // mode.
    UpdateManager::setDeliveryForTesting(UpdateManager::Delivery::Package);
    // Cleared so any request in packaged mode would show in the empty-log check at the end.
    m_server.clearRequestLog();

    auto manager = makeManager();
    const QString message = QStringLiteral("Šią Orvane Sign programą atnaujina sistemos paketų tvarkyklė: naujos versijos "
                                           "ateina kartu su sistemos naujinimais (pvz., „sudo apt upgrade“).");
    const QJsonObject status = manager->status();
    QCOMPARE(status.value(QLatin1String("state")).toString(), QStringLiteral("packaged"));
    // Packaged mode offers no action at all; the page is given nothing to press.
    QCOMPARE(status.value(QLatin1String("action")).toString(), QString());
    QCOMPARE(status.value(QLatin1String("message")).toString(), message);
    QCOMPARE(status.value(QLatin1String("version")).toString(), QString());
    QCOMPARE(status.value(QLatin1String("downloadedPathAvailable")).toBool(), false);
    // The switches are set, but a packaged build reads no feed they could point at.
    QCOMPARE(status.value(QLatin1String("testSwitches")).toArray(), QJsonArray());

    // The bridge's update methods all answer with that status; a check re-announces it.
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
    const QString page = QStringLiteral("http://127.0.0.1:8000/sign/app/documents/");
    AppState state;
    SignUrlPolicy policy;
    DesktopBridge bridge(&state, nullptr, &policy);
    bridge.setScriptExecutor([](const QString &) {});
    bridge.setUpdateManager(manager.get());
    // One emission is expected: the check re-announces the packaged status, and the other four
    // methods only return it.
    QSignalSpy published(manager.get(), &UpdateManager::statusChanged);
    for (const char *method : {"sign:getUpdateStatus", "sign:checkForUpdates", "sign:startUpdate", "sign:applyUpdate",
                               "sign:cancelUpdate"}) {
        const QVariantMap result = bridge.invoke(QLatin1String(method), {}, page);
        // The method name is printed if a call fails, so a failing row is easy to find.
        QVERIFY2(result.value(QStringLiteral("ok")).toBool(), method);
        const QVariantMap value = result.value(QStringLiteral("value")).toMap();
        QCOMPARE(value.value(QStringLiteral("state")).toString(), QStringLiteral("packaged"));
        QCOMPARE(value.value(QStringLiteral("message")).toString(), message);
    }
    QCOMPARE(published.size(), 1);
    // Long enough for a feed request, a download or an installer start to show.
    QTest::qWait(1500);
    QCOMPARE(manager->state(), QStringLiteral("packaged"));
    QCOMPARE(m_server.requestLog(), QJsonArray());
    QCOMPARE(launched, QStringList());
    // The ready files left by the earlier run stay exactly as they were; packaged mode neither
    // deletes nor restores them.
    QCOMPARE(updateFiles(), filesBefore);
}

QTEST_MAIN(TestUpdateManager)
#include "test_updatemanager.moc"
