// The injected bridge script in the real browser, with a recording window.chrome.webview in
// place of the desktop: which pages get the objects, the request messages each function sends,
// how replies settle the promises, and the whole ltMessage table.
#include "webenginetesting.h"

#include "bridge/desktopbridge.h"
#include "bridge/webview2widget.h"
#include "state/signurlpolicy.h"

#include "standinserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QWebEngineProfile>
#include <QWebEngineScriptCollection>

using namespace WebEngineTesting;

namespace {

// Replaces window.chrome.webview with a recorder. postMessage pushes a JSON round-tripped copy of
// each message onto window.__sent, and window.__reply fires a "message" event carrying its
// argument to every listener the bridge script added, so a test can play the desktop's answers.
// The round trip keeps only JSON values, so an undefined entry in an args array is recorded as
// null.
const char kRecordingWebView[] = R"JS(
(function () {
  var events = new EventTarget();
  window.__sent = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: function (message) { window.__sent.push(JSON.parse(JSON.stringify(message))); },
    addEventListener: function (type, listener) { events.addEventListener(type, listener); }
  };
  window.__reply = function (data) { events.dispatchEvent(new MessageEvent("message", { data: data })); };
})();
)JS";

}  // namespace

// Runs the bridge script in one QWebEnginePage that every test function shares. Page globals such
// as window.__sent survive between data rows until the next load, and the lazy reloads below rely
// on that.
class TestBridgeScript : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void objectsOnlyOnAllowedPages_data();
    void objectsOnlyOnAllowedPages();
    void capabilitiesAndVersions();
    void everyFunctionSendsItsMethod();
    void argumentsAndDefaults_data();
    void argumentsAndDefaults();
    void requestMessageShape();
    void repliesSettleTheirPromiseOnce();
    void errorRepliesReject_data();
    void errorRepliesReject();
    void ltMessageTable_data();
    void ltMessageTable();

private:
    // Loads the allowed app page and empties the message record, so index 0 of window.__sent is
    // the first message the caller's own code sends. It returns false when the load fails, so
    // callers can QVERIFY it.
    bool loadServicePage();

    // Listens on the policy's service port, so pages served from it have the origin the policy
    // accepts.
    StandinServer m_service;
    // Listens on any free port (listen(0)), which gives an origin the policy does not allow.
    StandinServer m_foreign;
    // The policy and bridge are parented to the test object. The tests take only the script text
    // from the bridge, so replies come from window.__reply alone.
    SignUrlPolicy *m_policy = nullptr;
    DesktopBridge *m_bridge = nullptr;
    QWebEnginePage *m_page = nullptr;
};

void TestBridgeScript::initTestCase()
{
    // This must succeed: the policy checked below expects exactly this origin, and every
    // service-page load in these tests goes to it.
    QVERIFY2(listenOnServicePort(m_service), qPrintable(m_service.errorString()));
    QVERIFY(m_foreign.listen(0));
    m_policy = new SignUrlPolicy(QString(), this);
    QCOMPARE(m_policy->serviceOrigin(), QStringLiteral("http://127.0.0.1:8000"));
    // Built with the state and one other collaborator left null; here it is used only for its
    // script.
    m_bridge = new DesktopBridge(nullptr, nullptr, m_policy, this);
    m_page = new QWebEnginePage(this);
    // Injected as the web view injects its own scripts, the recording shim in place of its own.
    m_page->scripts().insert(WebView2Widget::documentScript(QStringLiteral("recording-webview"),
                                                            QString::fromLatin1(kRecordingWebView)));
    // The script text comes from bridgeScript() itself, so these tests run exactly the text the
    // bridge produces.
    m_page->scripts().insert(WebView2Widget::documentScript(QStringLiteral("orvane-bridge"), m_bridge->bridgeScript()));
}

void TestBridgeScript::cleanupTestCase()
{
    // Freed here, at the end of the run, and the pointer is cleared so nothing later reaches a
    // dead page.
    delete m_page;
    m_page = nullptr;
}

bool TestBridgeScript::loadServicePage()
{
    if (!loadPage(m_page, QUrl(QStringLiteral("http://127.0.0.1:8000/sign/app/documents/"))))
        return false;
    // Clears anything recorded before this point, so tests can index their messages from 0.
    runJs(m_page, QStringLiteral("window.__sent = []; true"));
    return true;
}

// Each row pairs a URL with whether the page objects must exist there. The app path matches with
// or without its trailing slash, and localhost:8000 counts as allowed for the script. "/sign/apps"
// must not pass as a prefix of "/sign/app". The foreign origin differs from the service one only
// by its free port.
void TestBridgeScript::objectsOnlyOnAllowedPages_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("defined");
    QTest::newRow("service app page") << "http://127.0.0.1:8000/sign/app/documents/" << true;
    QTest::newRow("app root without slash") << "http://127.0.0.1:8000/sign/app" << true;
    QTest::newRow("other allowed origin") << "http://localhost:8000/sign/app/documents/" << true;
    QTest::newRow("apps is not app") << "http://127.0.0.1:8000/sign/apps" << false;
    QTest::newRow("api path") << "http://127.0.0.1:8000/sign/api/v1/nothing" << false;
    QTest::newRow("foreign origin") << QStringLiteral("%1/sign/app/documents/").arg(m_foreign.origin()) << false;
}

// Uses its own load wait rather than loadServicePage, because each row loads its own URL. The
// three checks must agree, so the two objects and the install flag appear together or not at all.
void TestBridgeScript::objectsOnlyOnAllowedPages()
{
    QFETCH(QString, url);
    QFETCH(bool, defined);
    QSignalSpy finished(m_page, &QWebEnginePage::loadFinished);
    m_page->load(QUrl(url));
    // Waits up to 10 s for loadFinished. A refused page still has to finish loading; it just gets
    // no objects.
    QVERIFY(finished.wait(10000));
    QCOMPARE(runJs(m_page, QStringLiteral("typeof window.orvaneSign === 'object'")).toBool(), defined);
    QCOMPARE(runJs(m_page, QStringLiteral("typeof window.orvaneUsbBridge === 'object'")).toBool(), defined);
    QCOMPARE(runJs(m_page, QStringLiteral("window.__orvaneStage2ABridgeInstalled === true")).toBool(), defined);
}

// Object.keys keeps insertion order, so the capability list is compared in the exact order the
// script defines it. Every value must also be literally true, not merely truthy.
void TestBridgeScript::capabilitiesAndVersions()
{
    QVERIFY(loadServicePage());
    QCOMPARE(runJs(m_page, QStringLiteral("orvaneSign.version")).toString(), QStringLiteral("0.2.0-stage2a"));
    QCOMPARE(runJs(m_page, QStringLiteral("orvaneUsbBridge.version")).toString(), QStringLiteral("0.2.0-stage2a"));
    const QStringList expected{
        "local_file_handles", "explorer_drag_drop_import", "local_root_watch", "local_root_selection",
        "mirror_queue", "signed_artifact_mirror", "artifact_reveal_exact", "artifact_reveal_v2",
        "artifact_reveal_cancel", "windows_default_preview", "native_windows_preview",
        "native_windows_child_preview", "msoffice_wysiwyg_preview", "msoffice_preview_cache",
        "adoc_local_extract", "usb_bridge", "usb_sign_batch_native", "qt_bridge", "native_desktop_bridge",
        "native_updates"};
    QCOMPARE(runJs(m_page, QStringLiteral("Object.keys(orvaneSign.capabilities)")).toStringList(), expected);
    QVERIFY(runJs(m_page, QStringLiteral("Object.values(orvaneSign.capabilities).every(function (v) { return v === true; })")).toBool());
    // ltMessage must be a plain function on the USB object; its behaviour is tested row by row in
    // ltMessageTable.
    QCOMPARE(runJs(m_page, QStringLiteral("typeof orvaneUsbBridge.ltMessage")).toString(), QStringLiteral("function"));
}

// Checks the sign object's functions, in declared order, against a fixed list. It then calls each
// with no arguments and reads the method of the last recorded message; the expected method is the
// name with a "sign:" prefix, so getTheme sends "sign:getTheme". The six USB calls are checked the
// same way with a "usb:" prefix. None of these promises is ever answered.
void TestBridgeScript::everyFunctionSendsItsMethod()
{
    QVERIFY(loadServicePage());
    const QStringList signFunctions{
        "activate", "getStatus", "getTheme", "setTheme", "getLocalDeleteSettings", "setLocalDeleteSettings",
        "setQesVisualPosition", "getLocalRoot", "setLocalRoot", "pickFiles", "reconcileLocalRoot", "listDocuments",
        "listJobs", "deleteLocalDocument", "uploadLocalDocument", "runPdfTool", "listExternalInvitations",
        "createExternalInvitation", "cancelExternalInvitation", "remindExternalInvitation", "hashFile",
        "queueUpload", "mirrorArtifact", "ensureLocalArtifactAndReveal", "cancelArtifactReveal", "getMirrorStatus",
        "retryMirrorQueue", "openServerDocument", "renderServerDocumentPreview", "warmServerDocumentPreview",
        "showNativePreview", "closeNativePreview", "openLocalRoot", "openLocalFolder", "openLocalArtifactFolder",
        "getLocalArtifactStatus", "removeLocalArtifact", "removeLocalDocumentArtifacts", "extractAdocFiles",
        "openLocalFile", "revealLocalFile", "getUpdateStatus", "checkForUpdates", "startUpdate", "cancelUpdate",
        "applyUpdate"};
    // Guards the hand-written list itself, so a dropped or added name shows up here rather than as
    // a confusing order mismatch.
    QCOMPARE(signFunctions.size(), 46);
    const QStringList defined = runJs(m_page, QStringLiteral(
        "Object.keys(orvaneSign).filter(function (k) { return typeof orvaneSign[k] === 'function'; })")).toStringList();
    QCOMPARE(defined, signFunctions);
    const QStringList sent = runJs(m_page, QStringLiteral(
        "Object.keys(orvaneSign).filter(function (k) { return typeof orvaneSign[k] === 'function'; })"
        ".map(function (k) { orvaneSign[k](); return window.__sent[window.__sent.length - 1].method; })")).toStringList();
    QStringList expected;
    for (const QString &name : signFunctions)
        expected << QStringLiteral("sign:") + name;
    QCOMPARE(sent, expected);
    const QStringList usbSent = runJs(m_page, QStringLiteral(
        "['isAvailable', 'diagnose', 'getSigningCertificate', 'sign', 'signBatch', 'authenticate']"
        ".map(function (k) { orvaneUsbBridge[k](); return window.__sent[window.__sent.length - 1].method; })")).toStringList();
    QCOMPARE(usbSent, (QStringList{"usb:isAvailable", "usb:diagnose", "usb:getSigningCertificate", "usb:sign",
                                    "usb:signBatch", "usb:authenticate"}));
}

// Each row is a call and the JSON of the args array it records. Missing arguments are filled:
// options default to {} and strings to "", so openLocalArtifactFolder('a') records ["a","",""].
// setTheme('') keeps its "", while listJobs(0) and openLocalFolder(null) both record "".
// setTheme() records [null], which is also what the recorder's JSON copy gives for undefined.
void TestBridgeScript::argumentsAndDefaults_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("args");
    QTest::newRow("no arguments") << "orvaneSign.getStatus()" << "[]";
    QTest::newRow("activate default") << "orvaneSign.activate()" << "[{}]";
    QTest::newRow("activate given") << "orvaneSign.activate({code: 'x'})" << R"([{"code":"x"}])";
    QTest::newRow("setTheme keeps falsy") << "orvaneSign.setTheme('')" << R"([""])";
    QTest::newRow("setTheme undefined") << "orvaneSign.setTheme()" << "[null]";
    QTest::newRow("listDocuments default") << "orvaneSign.listDocuments()" << "[{}]";
    QTest::newRow("listJobs default") << "orvaneSign.listJobs(0)" << R"([""])";
    QTest::newRow("runPdfTool") << "orvaneSign.runPdfTool('d', 'split')" << R"(["d","split",{}])";
    QTest::newRow("queueUpload") << "orvaneSign.queueUpload('h')" << R"(["h",{}])";
    QTest::newRow("cancelArtifactReveal") << "orvaneSign.cancelArtifactReveal()" << R"([""])";
    QTest::newRow("openLocalFolder") << "orvaneSign.openLocalFolder(null)" << R"([""])";
    QTest::newRow("openLocalArtifactFolder") << "orvaneSign.openLocalArtifactFolder('a')" << R"(["a","",""])";
    QTest::newRow("getLocalArtifactStatus") << "orvaneSign.getLocalArtifactStatus('a', 'p', 's')" << R"(["a","p","s"])";
    QTest::newRow("removeLocalDocumentArtifacts") << "orvaneSign.removeLocalDocumentArtifacts('d')" << R"(["d",""])";
    QTest::newRow("extractAdocFiles default") << "orvaneSign.extractAdocFiles()" << R"([{"files":[]}])";
    QTest::newRow("createExternalInvitation") << "orvaneSign.createExternalInvitation('d')" << R"(["d",{}])";
    QTest::newRow("usb sign default") << "orvaneUsbBridge.sign()" << "[{}]";
    QTest::newRow("usb authenticate given") << "orvaneUsbBridge.authenticate({n: 1})" << R"([{"n":1}])";
}

// Reloads only when the objects are missing, so rows share one loaded page. The record keeps
// growing across rows, which is why the last entry is read rather than index 0.
void TestBridgeScript::argumentsAndDefaults()
{
    QFETCH(QString, call);
    QFETCH(QString, args);
    if (runJs(m_page, QStringLiteral("typeof window.orvaneSign")).toString() != QLatin1String("object"))
        QVERIFY(loadServicePage());
    // The %1 call is spliced in as JS source and runs first; then the args it recorded are
    // stringified.
    const QString sent = runJs(m_page, QStringLiteral("%1; JSON.stringify(window.__sent[window.__sent.length - 1].args)").arg(call)).toString();
    QCOMPARE(sent, args);
}

// A request must carry the marker flag, the method and the page's own href. Its id is a fixed
// prefix plus two lowercase base-36 parts joined by a dash, and a second request must get a
// different id.
void TestBridgeScript::requestMessageShape()
{
    QVERIFY(loadServicePage());
    const QVariantMap message = runJs(m_page, QStringLiteral("orvaneSign.getStatus(); window.__sent[0]")).toMap();
    QCOMPARE(message.value(QStringLiteral("orvaneSignBridge")).toBool(), true);
    QCOMPARE(message.value(QStringLiteral("method")).toString(), QStringLiteral("sign:getStatus"));
    QCOMPARE(message.value(QStringLiteral("href")).toString(), QStringLiteral("http://127.0.0.1:8000/sign/app/documents/"));
    QVERIFY(QRegularExpression(QStringLiteral("^orvane-[0-9a-z]+-[0-9a-z]+$")).match(message.value(QStringLiteral("id")).toString()).hasMatch());
    const QString second = runJs(m_page, QStringLiteral("orvaneSign.getStatus(); window.__sent[1].id")).toString();
    QVERIFY(second != message.value(QStringLiteral("id")).toString());
}

// Plays four replies for one pending getTheme. A reply with an unknown id and one without the
// result marker must both be ignored. The first matching reply resolves with its value, and the
// later matching error must not touch the already settled promise, so exactly [["ok","dark"]] is
// recorded.
void TestBridgeScript::repliesSettleTheirPromiseOnce()
{
    QVERIFY(loadServicePage());
    runJs(m_page, QStringLiteral("window.__settled = [];"
                                 "orvaneSign.getTheme().then(function (v) { window.__settled.push(['ok', v]); },"
                                 " function (e) { window.__settled.push(['error', e.message]); }); true"));
    const QString id = runJs(m_page, QStringLiteral("window.__sent[0].id")).toString();
    QVERIFY(!id.isEmpty());
    // Unknown id, a reply without the marker, then the real one twice.
    runJs(m_page, QStringLiteral("__reply({orvaneSignBridgeResult: true, id: 'orvane-unknown', result: {ok: true, value: 'x'}});"
                                 "__reply({id: '%1', result: {ok: true, value: 'y'}});"
                                 "__reply({orvaneSignBridgeResult: true, id: '%1', result: {ok: true, value: 'dark'}});"
                                 "__reply({orvaneSignBridgeResult: true, id: '%1', result: {ok: false, error: {code: 'C', message: 'M'}}}); true")
                      .arg(id));
    QVERIFY(waitFor([&] { return runJs(m_page, QStringLiteral("window.__settled.length")).toInt() > 0; }));
    // Gives any wrong second settlement time to land before the comparison.
    QTest::qWait(50);
    QCOMPARE(runJs(m_page, QStringLiteral("JSON.stringify(window.__settled)")).toString(), QStringLiteral(R"([["ok","dark"]])"));
    // A reply without ok resolves with its value, which may be absent.
    runJs(m_page, QStringLiteral("window.__settled = []; orvaneSign.getStatus().then(function (v) { window.__settled.push(v === undefined ? 'undefined' : v); });"
                                 "__reply({orvaneSignBridgeResult: true, id: window.__sent[1].id, result: {}}); true"));
    QVERIFY(waitFor([&] { return runJs(m_page, QStringLiteral("window.__settled.length")).toInt() > 0; }));
    // getStatus is the second request after the reset, hence window.__sent[1].id. Its empty result
    // object has neither ok nor value, yet it still resolves, with undefined.
    QCOMPARE(runJs(m_page, QStringLiteral("window.__settled[0]")).toString(), QStringLiteral("undefined"));
}

// Each row gives a failed result object and the message and code the rejection must carry. A
// missing message falls back to the generic bridge error code as text. Without an error object no
// code is present, and the empty QVariant turns that into an empty string in the comparison.
void TestBridgeScript::errorRepliesReject_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QVariant>("code");
    QTest::newRow("code and message") << "{ok: false, error: {code: 'ORVANE_SIGN_X', message: 'Nepavyko'}}" << "Nepavyko" << QVariant(QStringLiteral("ORVANE_SIGN_X"));
    QTest::newRow("no message") << "{ok: false, error: {code: 'ORVANE_SIGN_X'}}" << "ORVANE_SIGN_BRIDGE_ERROR" << QVariant(QStringLiteral("ORVANE_SIGN_X"));
    QTest::newRow("no error object") << "{ok: false}" << "ORVANE_SIGN_BRIDGE_ERROR" << QVariant();
}

// The promise is kept in window.__pendingCall so awaitJs can wait for it after the reply. ok,
// message and code are then read from what awaitJs returns for the rejected promise.
void TestBridgeScript::errorRepliesReject()
{
    QFETCH(QString, result);
    QFETCH(QString, message);
    QFETCH(QVariant, code);
    QVERIFY(loadServicePage());
    runJs(m_page, QStringLiteral("window.__pendingCall = orvaneSign.getStatus(); true"));
    // The object literal is spliced in as JS source; the id is that of the only request since the
    // page load.
    runJs(m_page, QStringLiteral("__reply({orvaneSignBridgeResult: true, id: window.__sent[0].id, result: %1}); true").arg(result));
    const QVariantMap settled = awaitJs(m_page, QStringLiteral("window.__pendingCall"));
    QCOMPARE(settled.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(settled.value(QStringLiteral("message")).toString(), message);
    QCOMPARE(settled.value(QStringLiteral("code")).toString(), code.toString());
}

// Each row maps a thrown value, written as JS source, to the exact text ltMessage must return.
// Several rows pin precedence: the cancel code together with the card-change code, or with "user
// cancelled" in any case, selects a different text than the cancel code alone. A helper timeout
// picks its text by the operation suffix, and diagnose falls to the general timeout text.
void TestBridgeScript::ltMessageTable_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("text");
    const QString generic = QStringLiteral("USB/eID kortelės veiksmas nepavyko. Patikrinkite kortelę arba USB raktą ir bandykite dar kartą.");
    const QString certificatesUnavailable = QStringLiteral("Kortelė aptikta, bet pasirašymo sertifikatai nepasiekiami. Jei naudojate Lietuvos MaskTech ID kortelę, užregistruokite ją mCard įrankiuose ir prijunkite iš naujo.");
    QTest::newRow("helper unavailable") << "new Error('ORVANE_USB_HELPER_UNAVAILABLE: x')" << "Orvane Sign USB/eID modulis šiame diegime nepasiekiamas.";
    QTest::newRow("origin forbidden") << "new Error('ERR_ORVANE_ORIGIN_FORBIDDEN')" << "Orvane Sign USB/eID modulis atmetė pasirašymo užklausą. Įdiekite naujausią Orvane Sign versiją ir bandykite dar kartą.";
    const QString mcard = QStringLiteral("Nepavyko įkelti LT ID kortelės MaskTech/mCard komponento. Įdiekite MaskTech kortelės programinę įrangą, atjunkite ir vėl prijunkite kortelę, tada bandykite dar kartą.");
    // The three rows sharing this text find the module name in any letter case, either in a
    // library file name or as a folder between backslashes or slashes.
    QTest::newRow("mcard dll any case") << "new Error('cannot load MCARD-PKCS11.DLL')" << mcard;
    QTest::newRow("mcard backslash folder") << "new Error('C:\\\\Program Files\\\\MCard\\\\x')" << mcard;
    QTest::newRow("mcard slash folder") << "new Error('/usr/lib/mcard/lib.so')" << mcard;
    QTest::newRow("cancelled with change required") << "new Error('ERR_WEBEID_USER_CANCELLED SMART_CARD_CHANGE_REQUIRED')" << certificatesUnavailable;
    QTest::newRow("cancelled with user cancelled any case") << "new Error('ERR_WEBEID_USER_CANCELLED: User Cancelled')" << certificatesUnavailable;
    QTest::newRow("cancelled") << "new Error('ERR_WEBEID_USER_CANCELLED')" << "USB/eID veiksmas atšauktas. Bandykite dar kartą.";
    QTest::newRow("change required") << "new Error('SMART_CARD_CHANGE_REQUIRED')" << "Kortelė arba USB raktas neparuoštas pasirašymui. Jei naudojate Lietuvos MaskTech ID kortelę, užregistruokite ją mCard įrankiuose ir prijunkite iš naujo.";
    const QString notPresent = QStringLiteral("Kortelė arba USB raktas neaptiktas. Prijunkite priemonę ir bandykite dar kartą.");
    QTest::newRow("token not present") << "new Error('PKCS11_TOKEN_NOT_PRESENT')" << notPresent;
    QTest::newRow("no card text") << "new Error('No Card Or Token Detected')" << notPresent;
    const QString removed = QStringLiteral("Kortelė arba USB raktas buvo atjungtas. Prijunkite priemonę ir bandykite dar kartą.");
    QTest::newRow("token removed") << "new Error('PKCS11_TOKEN_REMOVED')" << removed;
    QTest::newRow("was removed text") << "new Error('the token WAS REMOVED')" << removed;
    QTest::newRow("certificate timeout") << "new Error('ORVANE_USB_HELPER_TIMEOUT_get-signing-certificate')" << "USB/eID sertifikato skaitymas užstrigo. Patikrinkite, ar PIN langas nėra pasislėpęs už kitų langų, ar kortelė/tokenas prijungtas, ir bandykite dar kartą.";
    QTest::newRow("sign timeout") << "new Error('ORVANE_USB_HELPER_TIMEOUT_sign')" << "USB/eID PIN pasirašymo veiksmas negrįžo laiku. Patikrinkite, ar PIN langas nėra pasislėpęs už kitų langų, ir bandykite dar kartą.";
    QTest::newRow("other timeout") << "new Error('ORVANE_USB_HELPER_TIMEOUT_diagnose')" << "Orvane Sign USB/eID modulis neatsakė laiku.";
    QTest::newRow("middleware missing") << "new Error('ERR_ORVANE_MIDDLEWARE_MISSING')" << "Nerasta reikiama kortelės tvarkyklė. Įdiekite kortelės ar USB rakto gamintojo programinę įrangą.";
    QTest::newRow("no signing certificate") << "new Error('ERR_ORVANE_NO_SIGNING_CERTIFICATE')" << "Kortelėje nerastas pasirašymo sertifikatas.";
    QTest::newRow("no authentication certificate") << "new Error('ERR_ORVANE_NO_AUTHENTICATION_CERTIFICATE')" << "Kortelėje nerastas prisijungimo sertifikatas.";
    QTest::newRow("card unsupported") << "new Error('ERR_ORVANE_CARD_UNSUPPORTED')" << "Kortelė aptikta, bet Orvane Sign jos dar nepalaiko.";
    QTest::newRow("native timeout") << "new Error('ERR_ORVANE_TIMEOUT')" << "Pasirašymo programa neatsako. Bandykite dar kartą.";
    // Error codes match case-sensitively, so the lowercase form falls through to the generic text.
    QTest::newRow("codes are case sensitive") << "new Error('err_orvane_timeout')" << generic;
    // A bare string is matched the same way as an Error's message.
    QTest::newRow("plain string") << "'ERR_ORVANE_CARD_UNSUPPORTED'" << "Kortelė aptikta, bet Orvane Sign jos dar nepalaiko.";
    // With an empty message, the error's string form is just its name, here PKCS11_TOKEN_REMOVED,
    // and the removed text is expected. Matching therefore goes by the error's full text, not by
    // its message alone.
    QTest::newRow("error without message uses its text") << "(function () { var e = new Error(''); e.name = 'PKCS11_TOKEN_REMOVED'; return e; })()" << removed;
    // undefined and null both give the generic text instead of throwing.
    QTest::newRow("missing error") << "undefined" << generic;
    QTest::newRow("null") << "null" << generic;
    QTest::newRow("unrelated") << "new Error('boom')" << generic;
}

// Rows share the page as in argumentsAndDefaults, and each thrown value is spliced into the call
// as JS source.
void TestBridgeScript::ltMessageTable()
{
    QFETCH(QString, error);
    QFETCH(QString, text);
    if (runJs(m_page, QStringLiteral("typeof window.orvaneUsbBridge")).toString() != QLatin1String("object"))
        QVERIFY(loadServicePage());
    QCOMPARE(runJs(m_page, QStringLiteral("orvaneUsbBridge.ltMessage(%1)").arg(error)).toString(), text);
}

ORVANE_WEBENGINE_TEST_MAIN(TestBridgeScript)
#include "test_bridgescript.moc"
