// Bridge calls from a real page of the stand-in through the web host to the dispatcher and
// back: the catalogue methods over a temporary local root, the origin check, the busy rule
// across the GUI thread and workers, reveal operation ids and closing during a worker call.
#include "webenginetesting.h"

#include "documents/artifactrevealregistry.h"
#include "base/desktopactions.h"
#include "bridge/bridgechannelendpoint.h"
#include "bridge/desktopbridge.h"
#include "documents/serverdocuments.h"
#include "bridge/webview2widget.h"
#include "store/localstore.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "store/filereveal.h"
#include "sha2digest.h"

#include "standinactivation.h"
#include "standinserver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <algorithm>

#include <atomic>
#include <stdexcept>

using namespace WebEngineTesting;

namespace {

// The same documents path on localhost instead of the service origin: the bridge script installs
// there, but the dispatcher refuses its calls.
const QString kOtherOriginPage = QStringLiteral("http://localhost:8000/sign/app/documents/");
// Every busy refusal carries this exact message, for the sign bridge code and the USB bridge code
// alike.
const QString kBusyMessage = QStringLiteral("Orvane Sign is still processing the previous desktop request.");

// Page script that records every desktop event posted with the orvaneSignDesktopEvent marker into
// window.__events; the trailing true gives runJs a plain result.
const char kListenForEvents[] = "window.__events = []; window.addEventListener('message', function (e) {"
                                " if (e.data && e.data.orvaneSignDesktopEvent) window.__events.push({type: "
                                "e.data.type, detail: e.data.detail}); });"
                                " true";

// Creates the parent folders first; succeeds only when the file opens and all bytes are written.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Builds a JavaScript object literal with one file; the name and base64 content go through
// jsonStringLiteral so quotes in them cannot end the string.
QString adocRequest(const QString &fileName, const QByteArray &content)
{
    return QStringLiteral("{files: [{filename: %1, content_b64: %2}]}")
        .arg(DesktopBridge::jsonStringLiteral(fileName),
             DesktopBridge::jsonStringLiteral(QString::fromLatin1(content.toBase64())));
}

// The value member of a settled call, where a resolved call's result object sits.
QVariantMap valueMap(const QVariantMap &settled)
{
    return settled.value(QStringLiteral("value")).toMap();
}

} // namespace

// One state, policy, bridge and widget are built once and shared by every test; cleanup() checks
// that no test leaves the bridge busy and brings the service page back.
class TestBridgeDispatch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void catalogueMethodsFromThePage();
    void otherAllowedOriginIsRefused();
    void oversizedMessagesAreRefusedUnread();
    void busyRule();
    void revealOperationIds_data();
    void revealOperationIds();
    void closingWaitsForAWorkerCall();
    void revealFromThePageShowsTheFileOrIsCancelled();
    void uploadAndSplitFromThePage();

private:
    bool load(WebView2Widget *widget, const QString &url);
    // Evaluates a promise-returning expression in the main widget's page and waits up to timeoutMs
    // for it to settle; the tests read its ok, value, code and message keys.
    QVariantMap await(const QString &expression, int timeoutMs = 10000)
    {
        return awaitJs(m_widget->page(), expression, timeoutMs);
    }

    StandinServer m_service;
    // Holds the local root; removed together with the test object.
    QTemporaryDir m_temp;
    QString m_root;
    AppState *m_state = nullptr;
    SignUrlPolicy *m_policy = nullptr;
    DesktopBridge *m_bridge = nullptr;
    WebView2Widget *m_widget = nullptr;
    // URLs the recording opener received instead of opening them.
    QList<QUrl> m_opened;
};

void TestBridgeDispatch::initTestCase()
{
    // The server's error text is printed if the port cannot be bound.
    QVERIFY2(listenOnServicePort(m_service), qPrintable(m_service.errorString()));
    // The busy test holds one worker while others run; a one-core machine's pool has one thread.
    QThreadPool::globalInstance()->setMaxThreadCount(std::max(4, QThreadPool::globalInstance()->maxThreadCount()));
    // The root lies inside the temporary folder and is not created here; writeFile and mkpath in
    // the tests create it.
    m_root = m_temp.filePath(QStringLiteral("Orvane Sign"));
    m_state = new AppState(this);
    // Saved to device.json, where every worker's own state reads it.
    m_state->setLocalRoot(m_root);
    m_policy = new SignUrlPolicy(QString(), this);
    m_bridge = new DesktopBridge(m_state, nullptr, m_policy, this);
    // The opener records each URL and reports success, so no real folder is opened and tests
    // compare m_opened instead.
    const auto record = [this](const QUrl &url) {
        m_opened << url;
        return true;
    };
    DesktopActions::setUrlOpener(record);
    FileReveal::setUrlOpener(record);
    // Not parented to this object, so cleanupTestCase deletes it by hand.
    m_widget = new WebView2Widget(m_policy, m_state, m_bridge);
    m_widget->resize(800, 600);
    m_widget->show();
    QVERIFY(load(m_widget, kServicePage));
}

void TestBridgeDispatch::cleanup()
{
    // Clears any hook a test installed, since hooks capture that test's locals and must not run
    // after it returns.
    DesktopBridge::setInvokeHookForTesting({});
    QVERIFY(!DesktopBridge::isBusy());
    // Tests that navigate away get the service page back, so the next one starts from it.
    if (m_widget->page()->url() != QUrl(kServicePage))
        QVERIFY(load(m_widget, kServicePage));
}

void TestBridgeDispatch::cleanupTestCase()
{
    // Deleted by hand because the widget has no parent.
    delete m_widget;
    m_widget = nullptr;
}

// Loaded only when the widget is ready, has a page, and a successful navigationCompleted was seen
// while the page shows the requested URL; waits up to 10 s.
bool TestBridgeDispatch::load(WebView2Widget *widget, const QString &url)
{
    QSignalSpy completed(widget, &WebView2Widget::navigationCompleted);
    widget->navigateTo(QUrl(url));
    return waitFor(
        [&] {
            if (!widget->isReady() || !widget->page())
                return false;
            // The spy keeps every signal since navigateTo, so an earlier failed completion is
            // passed over until a successful one for this URL.
            for (const QList<QVariant> &signal : completed) {
                if (signal.value(0).toBool() && widget->page()->url() == QUrl(url))
                    return true;
            }
            return false;
        },
        10000);
}

void TestBridgeDispatch::catalogueMethodsFromThePage()
{
    // Two files in the root, one of them in a subfolder, both for the reconcile to import.
    QVERIFY(writeFile(m_root + QStringLiteral("/Sutartis.pdf"), "%PDF-1.4 sutartis"));
    QVERIFY(writeFile(m_root + QStringLiteral("/Aktai/Aktas.docx"), "docx bytes"));
    runJs(m_widget->page(), QString::fromLatin1(kListenForEvents));

    // A reconcile on a worker: its summary, then the two events the dispatcher posts.
    const QVariantMap reconciled = await(QStringLiteral("orvaneSign.reconcileLocalRoot()"));
    QVERIFY2(reconciled.value(QStringLiteral("ok")).toBool(),
             qPrintable(reconciled.value(QStringLiteral("message")).toString()));
    QCOMPARE(valueMap(reconciled).value(QStringLiteral("imported")).toList().size(), 2);
    // The events arrive after the call resolves, so the test polls until both are there.
    QVERIFY(waitFor([&] { return runJs(m_widget->page(), QStringLiteral("window.__events.length")).toInt() == 2; }));
    QCOMPARE(
        runJs(m_widget->page(), QStringLiteral("window.__events.map(function (e) { return e.type; })")).toStringList(),
        (QStringList{"orvane-sign-local-root-reconciled", "orvane-sign-files-dropped"}));
    // The reconcile event's summary lists both imports; the files-dropped event names reconcile as
    // its source and carries both files.
    QCOMPARE(runJs(m_widget->page(), QStringLiteral("window.__events[0].detail.summary.imported.length")).toInt(), 2);
    QCOMPARE(runJs(m_widget->page(), QStringLiteral("window.__events[1].detail.source")).toString(),
             QStringLiteral("reconcile"));
    QCOMPARE(runJs(m_widget->page(), QStringLiteral("window.__events[1].detail.files.length")).toInt(), 2);

    // The GUI thread's store sees what the worker's store wrote.
    const QVariantList documents =
        await(QStringLiteral("orvaneSign.listDocuments()")).value(QStringLiteral("value")).toList();
    QStringList titles;
    QString contractId;
    // The id of the document titled Sutartis is kept for the delete further down.
    for (const QVariant &document : documents) {
        titles << document.toMap().value(QStringLiteral("title")).toString();
        if (titles.last() == QLatin1String("Sutartis"))
            contractId = document.toMap().value(QStringLiteral("id")).toString();
    }
    // Sorted because the listing order is not part of what is checked.
    titles.sort();
    QCOMPARE(titles, (QStringList{"Aktas", "Sutartis"}));

    const QVariantMap status = await(QStringLiteral("orvaneSign.getStatus()"));
    // The status reports the root set in initTestCase, this version string and no helper
    // available.
    QCOMPARE(valueMap(status).value(QStringLiteral("localRoot")).toString(), m_root);
    QCOMPARE(valueMap(status).value(QStringLiteral("version")).toString(), QStringLiteral("0.2.5"));
    QCOMPARE(valueMap(status).value(QStringLiteral("helperAvailable")).toBool(), false);
    QCOMPARE(valueMap(status).value(QStringLiteral("helperRuntime")).toString(), QStringLiteral("next"));

    // Extraction and hashing on two different workers, the handle found through the catalogue.
    const QByteArray annex("%PDF-1.4 priedas");
    // Extraction returns a file handle with an id, which hashFile then takes in place of a path.
    const QVariantMap extracted =
        await(QStringLiteral("orvaneSign.extractAdocFiles(%1)").arg(adocRequest(QStringLiteral("Priedas.pdf"), annex)));
    const QVariantMap file = valueMap(extracted).value(QStringLiteral("files")).toList().value(0).toMap();
    QCOMPARE(file.value(QStringLiteral("relativePath")).toString(), QStringLiteral("Priedas.pdf"));
    const QString expectedHash = QString::fromStdString(
        orvane::Sha2Digest::hexOf(orvane::Sha2Algorithm::Sha256, annex.constData(), std::size_t(annex.size())));
    const QVariantMap hashed =
        await(QStringLiteral("orvaneSign.hashFile(%1)")
                  .arg(DesktopBridge::jsonStringLiteral(file.value(QStringLiteral("id")).toString())));
    // The hash matches the SHA-256 of the bytes that were sent in base64.
    QCOMPARE(valueMap(hashed).value(QStringLiteral("sha256")).toString(), expectedHash);

    const QVariantMap deleted =
        await(QStringLiteral("orvaneSign.deleteLocalDocument(%1)").arg(DesktopBridge::jsonStringLiteral(contractId)));
    // Deleting the document removes its file from disk, and the listing drops from two to one.
    QCOMPARE(valueMap(deleted).value(QStringLiteral("deleted")).toBool(), true);
    QVERIFY(!QFileInfo::exists(m_root + QStringLiteral("/Sutartis.pdf")));
    QCOMPARE(await(QStringLiteral("orvaneSign.listDocuments({})")).value(QStringLiteral("value")).toList().size(), 1);

    // An artifact never mirrored reports UNKNOWN and no other fields.
    const QVariantMap mirror = await(QStringLiteral("orvaneSign.getMirrorStatus('artifact-never-seen')"));
    QCOMPARE(valueMap(mirror), (QVariantMap{{"artifactId", "artifact-never-seen"}, {"status", "UNKNOWN"}}));

    m_opened.clear();
    // A path climbing out of the root is refused with its own code and message, and nothing
    // reaches the opener.
    const QVariantMap outside = await(QStringLiteral("orvaneSign.openLocalFolder('../Kitur')"));
    QCOMPARE(outside.value(QStringLiteral("code")).toString(), QStringLiteral("ORVANE_SIGN_LOCAL_PATH_OUTSIDE_ROOT"));
    QCOMPARE(outside.value(QStringLiteral("message")).toString(),
             QStringLiteral("Requested folder is outside the Orvane Sign local root."));
    // With no argument the root itself is opened, and the opener receives exactly that one URL.
    const QVariantMap rootFolder = await(QStringLiteral("orvaneSign.openLocalFolder()"));
    QCOMPARE(valueMap(rootFolder), (QVariantMap{{"opened", true}, {"path", m_root}}));
    QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(m_root)});
}

void TestBridgeDispatch::otherAllowedOriginIsRefused()
{
    // The script installs itself there (an allowed page), but the desktop answers only the service.
    QVERIFY(load(m_widget, kOtherOriginPage));
    QCOMPARE(runJs(m_widget->page(), QStringLiteral("typeof window.orvaneSign")).toString(), QStringLiteral("object"));
    // A harmless call and a file call get the same origin refusal, so the origin is checked before
    // any method runs.
    for (const QString &call : {QStringLiteral("orvaneSign.getStatus()"), QStringLiteral("orvaneSign.hashFile('x')")}) {
        const QVariantMap refused = await(call);
        QCOMPARE(refused.value(QStringLiteral("code")).toString(), QStringLiteral("ERR_ORVANE_ORIGIN_FORBIDDEN"));
        QCOMPARE(refused.value(QStringLiteral("message")).toString(),
                 QStringLiteral("Orvane Sign bridge rejected this origin."));
    }
}

void TestBridgeDispatch::oversizedMessagesAreRefusedUnread()
{
    // The documents page of the service origin, so the size limits, not the origin check, decide
    // these calls.
    QVERIFY(load(m_widget, m_service.origin() + QStringLiteral("/sign/app/documents/")));
    // Through the bridge script: refused in the page before it travels.
    const QVariantMap refused = await(QStringLiteral("orvaneSign.hashFile('x'.repeat(17 * 1024 * 1024))"));
    QCOMPARE(refused.value(QStringLiteral("code")).toString(), QStringLiteral("ORVANE_SIGN_BRIDGE_MESSAGE_TOO_LARGE"));
    // Past the script, straight to the channel endpoint: refused by its size alone.
    auto *endpoint = m_widget->findChild<BridgeChannelEndpoint *>();
    QVERIFY(endpoint);
    // A raw message with a 17 MiB method name, posted straight to the endpoint; the reply still
    // carries the request id.
    const QString big = QStringLiteral("{\"orvaneSignBridge\":true,\"id\":\"big-1\",\"method\":\"%1\"}")
                            .arg(QString(17 * 1024 * 1024, QLatin1Char('m')));
    // postMessage returns a JSON array of replies as text; exactly one reply is expected.
    const QJsonArray replies = QJsonDocument::fromJson(endpoint->postMessage(big).toUtf8()).array();
    QCOMPARE(replies.size(), 1);
    const QJsonObject reply = replies.first().toObject();
    QCOMPARE(reply.value(QLatin1String("id")).toString(), QStringLiteral("big-1"));
    const QJsonObject error = reply.value(QLatin1String("result")).toObject().value(QLatin1String("error")).toObject();
    QCOMPARE(error.value(QLatin1String("code")).toString(), QStringLiteral("ORVANE_SIGN_BRIDGE_MESSAGE_TOO_LARGE"));
    // An unknown method name comes back cut, never whole.
    const QVariantMap unknown = await(QStringLiteral("window.chrome.webview && orvaneSign.getStatus().then(function () {"
                                                     " return new Promise(function (resolve) {"
                                                     "  var id = 'long-1';"
                                                     "  window.chrome.webview.addEventListener('message', function (e) {"
                                                     "   if (e.data && e.data.id === id) resolve(e.data.result.error); });"
                                                     "  window.chrome.webview.postMessage({orvaneSignBridge: true, id: id,"
                                                     "   method: 'sign:' + 'x'.repeat(100000), args: []}); }); })"),
                                      20000);
    // An unknown method is reported with a message under 200 characters, although its name is over
    // 100000 characters long.
    QCOMPARE(unknown.value(QStringLiteral("value")).toMap().value(QStringLiteral("code")).toString(),
             QStringLiteral("ORVANE_SIGN_BRIDGE_METHOD_UNKNOWN"));
    QVERIFY(unknown.value(QStringLiteral("value")).toMap().value(QStringLiteral("message")).toString().size() < 200);
}

// Holds one worker call inside the bridge and checks which other calls are refused while it runs,
// then that a call throwing from the hook does not leave the flag set.
void TestBridgeDispatch::busyRule()
{
    std::atomic<bool> release{false};
    std::atomic<int> held{0};
    // The hook runs with each method name as it is invoked: extraction spins until release is set,
    // removeLocalArtifact throws.
    DesktopBridge::setInvokeHookForTesting([&](const QString &method) {
        if (method == QLatin1String("sign:extractAdocFiles")) {
            ++held;
            while (!release.load())
                QThread::msleep(2);
        } else if (method == QLatin1String("sign:removeLocalArtifact")) {
            throw std::runtime_error("TEST_FAILURE: thrown while holding the flag");
        }
    });
    QWebEnginePage *page = m_widget->page();
    // Starts extraction without awaiting it; window.__first records how it settles.
    runJs(page, QStringLiteral(
                    "window.__first = 'pending'; orvaneSign.extractAdocFiles(%1).then("
                    "function () { window.__first = 'resolved'; }, function (e) { window.__first = e.code; }); true")
                    .arg(adocRequest(QStringLiteral("Busy.pdf"), "%PDF-1.4 busy")));
    // Busy is checked only once the hook has been entered, so the held extraction is what sets the
    // flag.
    QVERIFY(waitFor([&] { return held.load() == 1; }));
    QVERIFY(DesktopBridge::isBusy());

    struct Expectation
    {
        QString call;
        QString code;
    };
    // Worker and GUI-thread calls alike get the busy code, and USB bridge calls their own;
    // hashFile with an unknown handle and getStatus answer as usual, so the rule does not hold
    // them back.
    const QList<Expectation> whileHeld{
        {QStringLiteral("orvaneSign.reconcileLocalRoot()"), QStringLiteral("ORVANE_SIGN_BRIDGE_BUSY")}, // worker
        {QStringLiteral("orvaneSign.removeLocalArtifact('a')"),
         QStringLiteral("ORVANE_SIGN_BRIDGE_BUSY")}, // GUI thread
        {QStringLiteral("orvaneUsbBridge.sign({})"), QStringLiteral("ORVANE_USB_BRIDGE_BUSY")},
        {QStringLiteral("orvaneUsbBridge.getSigningCertificate()"), QStringLiteral("ORVANE_USB_BRIDGE_BUSY")},
        {QStringLiteral("orvaneSign.hashFile('no-such-handle')"), QStringLiteral("ORVANE_SIGN_FILE_HANDLE_NOT_FOUND")},
        {QStringLiteral("orvaneSign.getStatus()"), QString()},
    };
    for (const Expectation &expectation : whileHeld) {
        const QVariantMap settled = await(expectation.call);
        QCOMPARE(settled.value(QStringLiteral("code")).toString(), expectation.code);
        if (expectation.code.endsWith(QLatin1String("_BUSY")))
            QCOMPARE(settled.value(QStringLiteral("message")).toString(), kBusyMessage);
    }
    // The held call is still pending after every other call has settled.
    QCOMPARE(runJs(page, QStringLiteral("window.__first")).toString(), QStringLiteral("pending"));

    release = true;
    QVERIFY(
        waitFor([&] { return runJs(page, QStringLiteral("window.__first")).toString() == QLatin1String("resolved"); }));
    QVERIFY(!DesktopBridge::isBusy());
    // The thrown error's TEST_FAILURE prefix comes back as the code, and the flag is clear again
    // afterwards.
    QCOMPARE(await(QStringLiteral("orvaneSign.removeLocalArtifact('a')")).value(QStringLiteral("code")).toString(),
             QStringLiteral("TEST_FAILURE"));
    QVERIFY(!DesktopBridge::isBusy());
    // A worker call succeeds again once nothing is held.
    QVERIFY(await(QStringLiteral("orvaneSign.reconcileLocalRoot()")).value(QStringLiteral("ok")).toBool());
}

// Ids that are too long, already registered, empty or with a disallowed character are refused
// before any worker starts; 128 characters is the longest accepted.
void TestBridgeDispatch::revealOperationIds_data()
{
    QTest::addColumn<QString>("operationId");
    QTest::addColumn<bool>("startsWorker");
    QTest::newRow("129 characters") << QString(129, QLatin1Char('r')) << false;
    QTest::newRow("already registered") << "reveal-held" << false;
    QTest::newRow("missing") << "" << false;
    QTest::newRow("not allowed character") << "reveal.1" << false;
    QTest::newRow("128 characters") << QString(128, QLatin1Char('r')) << true;
}

void TestBridgeDispatch::revealOperationIds()
{
    QFETCH(QString, operationId);
    QFETCH(bool, startsWorker);
    // Registers the id the already-registered row reuses; the guard unregisters it when the test
    // returns, pass or fail.
    QVERIFY(ArtifactRevealRegistry::registerOperation(QStringLiteral("reveal-held")));
    const auto unregister =
        qScopeGuard([] { ArtifactRevealRegistry::unregisterOperation(QStringLiteral("reveal-held")); });
    std::atomic<int> workerCalls{0};
    // Counts only the worker's reveal method, so startsWorker tells whether the call got past the
    // id check.
    DesktopBridge::setInvokeHookForTesting([&](const QString &method) {
        if (method == QLatin1String("sign:ensureLocalArtifactAndReveal"))
            ++workerCalls;
    });
    const QVariantMap settled =
        await(QStringLiteral("orvaneSign.ensureLocalArtifactAndReveal({operationId: %1, artifactId: 'a'})")
                  .arg(DesktopBridge::jsonStringLiteral(operationId)));
    QCOMPARE(workerCalls.load(), startsWorker ? 1 : 0);
    if (!startsWorker) {
        QCOMPARE(settled.value(QStringLiteral("code")).toString(),
                 QStringLiteral("ORVANE_SIGN_ARTIFACT_REVEAL_OPERATION_INVALID"));
        QCOMPARE(settled.value(QStringLiteral("message")).toString(),
                 QStringLiteral("Artifact reveal operation id is invalid or already active."));
        // A refused duplicate leaves the original registration in place.
        QVERIFY(ArtifactRevealRegistry::lookup(QStringLiteral("reveal-held")));
        return;
    }
    // The worker ran (and found the descriptor incomplete); the id is free again once the call has ended.
    QCOMPARE(settled.value(QStringLiteral("code")).toString(),
             QStringLiteral("ORVANE_SIGN_ARTIFACT_REVEAL_DESCRIPTOR_INCOMPLETE"));
    QVERIFY(!ArtifactRevealRegistry::lookup(operationId));
}

// A second widget shares the bridge; deleting it while two worker calls sleep in the hook must
// wait for both and cancel the reveal.
void TestBridgeDispatch::closingWaitsForAWorkerCall()
{
    auto *widget = new WebView2Widget(m_policy, m_state, m_bridge);
    widget->show();
    QVERIFY(load(widget, kServicePage));
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
    ArtifactRevealRegistry::CancelFlag revealFlag;
    DesktopBridge::setInvokeHookForTesting([&](const QString &method) {
        if (method != QLatin1String("sign:hashFile") && method != QLatin1String("sign:ensureLocalArtifactAndReveal"))
            return;
        // Takes the reveal's cancel flag while the worker holds it, to check after the close that
        // it was set.
        if (method == QLatin1String("sign:ensureLocalArtifactAndReveal"))
            revealFlag = ArtifactRevealRegistry::lookup(QStringLiteral("open-at-close"));
        ++entered;
        // 400 ms each, so the delete below starts while both calls are still inside.
        QThread::msleep(400);
        ++finished;
    });
    runJs(
        widget->page(),
        QStringLiteral(
            "orvaneSign.hashFile('x'); orvaneSign.ensureLocalArtifactAndReveal({operationId: 'open-at-close'}); true"));
    QVERIFY(waitFor([&] { return entered.load() == 2; }));
    QCOMPARE(widget->activeWorkerCount(), 2);
    // The delete returns only after both workers have finished, as the next check shows.
    delete widget;
    // Both calls ended before the widget was gone; the reveal was cancelled and its id freed.
    QCOMPARE(finished.load(), 2);
    QVERIFY(revealFlag && revealFlag->load());
    QVERIFY(!ArtifactRevealRegistry::lookup(QStringLiteral("open-at-close")));
    // The shared bridge answers the remaining page again.
    m_bridge->setScriptExecutor([this](const QString &script) { m_widget->executeScript(script, {}); });
}

// Activates first, since downloads need the device's credentials, then reveals one file, mirrors a
// climbing path twice and cancels a slow reveal from the page.
void TestBridgeDispatch::revealFromThePageShowsTheFileOrIsCancelled()
{
    // Downloads carry the device's credentials: activate against the stand-in first.
    m_state->applyActivation(activateWithStandin(m_service, QStringLiteral("DISPATCH-1")), m_root);
    QVERIFY(m_state->isActivated());

    QJsonObject document = m_service.createDocument(QStringLiteral("Atskleisti"), QStringLiteral("r.pdf"), "%PDF-1.4 r");
    QJsonObject version = document.value("latest_version").toObject();
    // Builds the reveal call; operationId and relativePath are put in single quotes as they are,
    // the other fields through jsonStringLiteral.
    auto revealCall = [&](const QString &operationId, const QString &relativePath) {
        return QStringLiteral("orvaneSign.ensureLocalArtifactAndReveal({operationId: '%1', artifactId: %2, documentId: %3,"
                              " downloadUrl: %4, expectedSha256: %5, relativePath: '%6'})")
            .arg(operationId, DesktopBridge::jsonStringLiteral(version.value("id").toString()),
                 DesktopBridge::jsonStringLiteral(document.value("id").toString()),
                 DesktopBridge::jsonStringLiteral(version.value("download_url").toString()),
                 DesktopBridge::jsonStringLiteral(version.value("file_hash").toString()), relativePath);
    };
    m_opened.clear();
    const QVariantMap shown = await(revealCall(QStringLiteral("reveal-page-1"), QStringLiteral("Pasirasyta/r.pdf")), 20000);
    QVERIFY2(shown.value(QStringLiteral("ok")).toBool(), qPrintable(shown.value(QStringLiteral("message")).toString()));
    const QVariantMap value = shown.value(QStringLiteral("value")).toMap();
    const QString path = QDir(m_root).filePath(QStringLiteral("Pasirasyta/r.pdf"));
    QCOMPARE(value.value(QStringLiteral("path")).toString(), path);
    QCOMPARE(value.value(QStringLiteral("folder")).toString(), QFileInfo(path).absolutePath());
    QVERIFY(value.value(QStringLiteral("opened")).toBool());
    // The final reveal result carries no prepared marker.
    QVERIFY(!value.contains(QStringLiteral("preparedArtifactReveal")));
    // No file manager on the test bus: the folder opened without a selection.
    QCOMPARE(value.value(QStringLiteral("selected")).toBool(), false);
    // The failed native selection still reports its error text and a nonzero error number.
    QVERIFY(!value.value(QStringLiteral("nativeErrorText")).toString().isEmpty());
    QVERIFY(value.value(QStringLiteral("nativeError")).toLongLong() != 0);
    // The folder, not the file, went to the opener.
    QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(path).absolutePath())});
    QVERIFY(!ArtifactRevealRegistry::lookup(QStringLiteral("reveal-page-1")));

    // The mirror from the page: the file lands inside the root whatever the path says, once.
    const QJsonObject signedDocument =
        m_service.createDocument(QStringLiteral("Pasirašyta"), QStringLiteral("p.pdf"), "%PDF-1.4 signed");
    const QJsonObject signedVersion = signedDocument.value("latest_version").toObject();
    // The relative path climbs three levels: each ".." becomes Orvane_dokumentas, and evil takes
    // .pdf.
    const QString mirrorCall =
        QStringLiteral("orvaneSign.mirrorArtifact({artifactId: %1, documentId: %2, downloadUrl: %3,"
                       " expectedSha256: %4, relativePath: '../../../etc/evil'})")
            .arg(DesktopBridge::jsonStringLiteral(signedVersion.value("id").toString()),
                 DesktopBridge::jsonStringLiteral(signedDocument.value("id").toString()),
                 DesktopBridge::jsonStringLiteral(signedVersion.value("download_url").toString()),
                 DesktopBridge::jsonStringLiteral(signedVersion.value("file_hash").toString()));
    // Counted before the loop, so the check below sees exactly one new acknowledgement for the two
    // calls.
    const int acknowledgedBefore = m_service.stateSnapshot().value("acknowledgements").toArray().size();
    for (int call = 0; call < 2; ++call) {
        const QVariantMap mirrored = await(mirrorCall, 20000);
        QVERIFY2(mirrored.value(QStringLiteral("ok")).toBool(), qPrintable(mirrored.value(QStringLiteral("message")).toString()));
        QCOMPARE(mirrored.value(QStringLiteral("value")).toMap().value(QStringLiteral("path")).toString(),
                 QDir(m_root).filePath(QStringLiteral("Orvane_dokumentas/Orvane_dokumentas/Orvane_dokumentas/etc/evil.pdf")));
    }
    QCOMPARE(m_service.stateSnapshot().value("acknowledgements").toArray().size(), acknowledgedBefore + 1);

    // Cancelled from the page while the download drips (a minute for all of it).
    document = m_service.createDocument(QStringLiteral("Lėtas"), QStringLiteral("l.pdf"), QByteArray(2000, 'l'));
    version = document.value("latest_version").toObject();
    StandinServer::Fault drip;
    drip.kind = QStringLiteral("slow_drip");
    drip.pathPrefix = QStringLiteral("/sign/app/documents/");
    drip.dripMs = 30;
    m_service.queueFault(drip);
    // The page cancels after 300 ms, long before the 2000 bytes finish dripping at dripMs 30.
    runJs(m_widget->page(), QStringLiteral("setTimeout(function () { orvaneSign.cancelArtifactReveal('reveal-page-2'); }, 300); true"));
    const QVariantMap cancelled = await(revealCall(QStringLiteral("reveal-page-2"), QStringLiteral("Pasirasyta/l.pdf")), 20000);
    QCOMPARE(cancelled.value(QStringLiteral("code")).toString(), QStringLiteral("ORVANE_SIGN_ARTIFACT_REVEAL_CANCELLED"));
    // Only the earlier r.pdf remains in the folder; nothing of the cancelled l.pdf is left.
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"r.pdf"});
    QVERIFY(!ArtifactRevealRegistry::lookup(QStringLiteral("reveal-page-2")));
    // Clears any drip left in the queue, so later downloads run at full speed.
    m_service.clearFaults();
}

// Activates if no earlier test did, then uploads a reconciled file and splits it on the service.
void TestBridgeDispatch::uploadAndSplitFromThePage()
{
    if (!m_state->isActivated())
        m_state->applyActivation(activateWithStandin(m_service, QStringLiteral("DISPATCH-2")), m_root);
    // Sets ServerDocuments' job timing to 20, 0 for this test; the guard puts 0, 0 back when it
    // returns.
    ServerDocuments::setJobTimingForTesting(20, 0);
    const auto restore = qScopeGuard([] { ServerDocuments::setJobTimingForTesting(0, 0); });
    QDir().mkpath(m_root);
    QFile file(QDir(m_root).filePath(QStringLiteral("Skaidyti.pdf")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("%PDF-1.4 three pages");
    file.close();
    // The reconcile imports Skaidyti.pdf, giving it the document id used below.
    QVERIFY(await(QStringLiteral("orvaneSign.reconcileLocalRoot()")).value(QStringLiteral("ok")).toBool());
    const QVariantMap listed = await(QStringLiteral("orvaneSign.listDocuments({})"));
    QString documentId;
    for (const QVariant &document : listed.value(QStringLiteral("value")).toList()) {
        if (document.toMap().value(QStringLiteral("title")).toString() == QLatin1String("Skaidyti"))
            documentId = document.toMap().value(QStringLiteral("id")).toString();
    }
    QVERIFY(!documentId.isEmpty());
    const QString id = DesktopBridge::jsonStringLiteral(documentId);
    const QVariantMap uploaded = await(QStringLiteral("orvaneSign.uploadLocalDocument(%1)").arg(id), 20000);
    QVERIFY2(uploaded.value(QStringLiteral("ok")).toBool(), qPrintable(uploaded.value(QStringLiteral("message")).toString()));
    const QVariantMap split = await(QStringLiteral("orvaneSign.runPdfTool(%1, 'split', {})").arg(id), 30000);
    QVERIFY2(split.value(QStringLiteral("ok")).toBool(), qPrintable(split.value(QStringLiteral("message")).toString()));

    // The split writes three files under Apdorota/Split in the root, and each must match a version
    // hash the local store recorded for the document.
    const QDir results(QDir(m_root).filePath(QStringLiteral("Apdorota/Split")));
    const QStringList files = results.entryList(QDir::Files, QDir::Name);
    QCOMPARE(files.size(), 3);
    // A separate store on the same state reads what the workers wrote.
    LocalStore store(m_state);
    QStringList recorded;
    for (const LocalVersion &version : store.listVersions(documentId))
        recorded << version.sha256;
    for (const QString &name : files) {
        std::string hex;
        orvane::Sha2Digest::hexOfFile(orvane::Sha2Algorithm::Sha256, QFile::encodeName(results.filePath(name)).toStdString(),
                                      &hex);
        QVERIFY2(recorded.contains(QString::fromStdString(hex)), qPrintable(name));
    }
    // The last job recorded for the document has completed.
    const QJsonArray jobs = store.listJobs(documentId);
    QCOMPARE(jobs.last().toObject().value("status").toString(), QStringLiteral("COMPLETED"));
}

ORVANE_WEBENGINE_TEST_MAIN(TestBridgeDispatch)
#include "test_bridgedispatch.moc"
