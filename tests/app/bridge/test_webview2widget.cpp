// The web host in the real browser against the in-process stand-in on 127.0.0.1:8000 (the
// configured service) and localhost:8000 (the other allowed local origin).
#include "webenginetesting.h"

#include "bridge/desktopbridge.h"
#include "bridge/webview2widget.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"

#include "standinserver.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMimeData>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QHash>
#include <QTimer>
#include <QWebEngineView>

using namespace WebEngineTesting;

namespace {

// Same port and path as the service page but a different host, so it is a separate origin. The
// policy lets the widget navigate to it, yet it must never receive credentials or desktop events.
const QString kOtherOriginPage = QStringLiteral("http://localhost:8000/sign/app/documents/");

}  // namespace

// An origin that wants the credentials: it grants every CORS preflight for the service's pages
// and records whether a request brought an Authorization or device-id header.
// A foreign origin serving small pages of the test's choosing, by path.
class ForeignPageServer : public QObject
{
    Q_OBJECT
public:
    // Maps a request path, exactly as it appears in the request line (query included), to the body
    // served for it. Any path not listed gets the default paragraph. Tests fill this before any
    // frame asks for it.
    QHash<QByteArray, QByteArray> pages;

    // Port 0 lets the system pick a free port. Call origin() only after this returns true; before
    // that the port reads 0.
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    // Each connection is answered once, from whatever its first read brought. No keep-alive: the
    // reply says "Connection: close" and the socket is closed right after writing.
    ForeignPageServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray head = socket->readAll();
                    // The first line, e.g. "GET /dialogs HTTP/1.1", splits on spaces to give
                    // "/dialogs" at index 1. A request line with no space yields an empty path,
                    // which falls back to the default body.
                    const QByteArray path = head.left(head.indexOf("\r\n")).split(' ').value(1);
                    const QByteArray body = pages.value(path, "<p>foreign</p>");
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                                  + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    // disconnectFromHost lets the bytes already written go out before the socket
                    // closes. The disconnected signal then deletes the socket.
                    socket->disconnectFromHost();
                });
                // The socket is both the context object and the one deleted, so its readyRead
                // lambda cannot run after deleteLater.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

private:
    QTcpServer m_server;
};

// Preflight OPTIONS requests are recorded as well as the real ones, so the log shows how far the
// engine went with this origin.
class CredentialHungryServer : public QObject
{
    Q_OBJECT
public:
    // Arrival order, e.g. "OPTIONS /sign/api/v1/workspace none" for a preflight that carried
    // neither header.
    QStringList requests;  // "METHOD path credentials|none"
    // When false, replies carry no CORS headers at all. The engine then cannot proceed past the
    // preflight with the credential headers.
    bool grantsPreflight = true;

    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    CredentialHungryServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

private:
    // Only a read that holds the blank line ending the header block is recorded and answered. A
    // shorter read gets no reply and no log entry.
    void answer(QTcpSocket *socket)
    {
        const QByteArray head = socket->readAll();
        if (!head.contains("\r\n\r\n"))
            return;
        const QList<QByteArray> request = head.left(head.indexOf("\r\n")).split(' ');
        // Lowercasing the whole head makes header names match in any case. The leading "\r\n" in
        // each pattern only matches at the start of a header line, never inside the request line.
        const QByteArray lower = head.toLower();
        const bool credentials = lower.contains("\r\nauthorization:") || lower.contains("\r\nx-orvane-sign-device-id:");
        requests << QStringLiteral("%1 %2 %3").arg(QString::fromLatin1(request.value(0)), QString::fromLatin1(request.value(1)),
                                                  credentials ? QStringLiteral("credentials") : QStringLiteral("none"));
        // The connection stays open: a kept-alive connection is where a hop would go out first.
        socket->write(grantsPreflight ? "HTTP/1.1 200 OK\r\n"
                                        "Access-Control-Allow-Origin: http://127.0.0.1:8000\r\n"
                                        "Access-Control-Allow-Headers: authorization, x-orvane-sign-device-id\r\n"
                                        "Access-Control-Allow-Methods: GET\r\n"
                                        "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"
                                      : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
    }

    QTcpServer m_server;
};

// Catches what would have been handed to the desktop's URL handlers.
class UrlHandlerProbe : public QObject
{
    Q_OBJECT
public:
    // Every URL a desktop handler would have received, in order. Tests expect it to stay empty.
    QList<QUrl> opened;
public slots:
    // Must stay a slot named "open": QDesktopServices calls the handler by that method name, with
    // the URL as its one argument.
    void open(const QUrl &url) { opened << url; }
};

// The service server, foreign server, app state, policy and bridge are shared by the whole run.
// Each test function gets a fresh widget from init(), which cleanup() deletes. Cleanup also
// returns the app state to unactivated, so a test only sends credentials if it calls
// activate(true) itself.
class TestWebView2Widget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void noBrowserAnswersScriptsAtOnce();
    void browserThatCannotStartReportsOnce();
    void pendingUrlKeepsOnlyTheLast();
    void bridgeObjectsAndARoundTripOnTheServicePage();
    void malformedMessagesGetNoReply();
    void laterRepliesArriveAsMessages();
    void pageListenersSeeTheBridgesRepliesToo();
    void framesCannotTalkToTheDesktop();
    void navigationPolicy_data();
    void navigationPolicy();
    void unknownSchemesNeverReachTheDesktop();
    void credentialsOnlyToTheServiceAndNeverAcrossARedirect();
    void foreignFramesGetNoCredentialsDialogsOrPopups();
    void desktopEventsTargetTheServiceOrigin();
    void readPageTextGivesJson();
    void permissionRequestsAreDenied();
    void localFileDrops_data();
    void localFileDrops();

private:
    // Navigates and waits for this exact URL to finish loading; see the definition.
    bool load(const QString &url);
    // Switches the shared app state in or out of activation and checks that the switch took.
    void activate(bool on);
    // The service log's entries for one origin, since both local origins reach the same server.
    QJsonArray logFor(const QString &origin) const;

    // Listens on the service port; the policy's service origin is checked against it in
    // initTestCase.
    StandinServer m_service;
    // Listens on a system-chosen port, giving an origin the policy does not allow.
    StandinServer m_foreign;
    // Passed to applyActivation as the local folder for the whole run.
    QTemporaryDir m_localRoot;
    // Owned by the test object through its parent, like the policy and the bridge below.
    AppState *m_appState = nullptr;
    SignUrlPolicy *m_policy = nullptr;
    DesktopBridge *m_bridge = nullptr;
    // Has no parent: created in init() and deleted in cleanup().
    WebView2Widget *m_widget = nullptr;
};

// Runs before any data function. navigationPolicy_data reads m_foreign's port, so the foreign
// server must be listening by then.
void TestWebView2Widget::initTestCase()
{
    QVERIFY2(listenOnServicePort(m_service), qPrintable(m_service.errorString()));
    QVERIFY(m_foreign.listen(0));
    m_appState = new AppState(this);
    m_policy = new SignUrlPolicy(QString(), this);
    // Confirms the policy's service origin is the address m_service just took. Otherwise every
    // origin check in these tests would compare against the wrong server.
    QCOMPARE(m_policy->serviceOrigin(), QStringLiteral("http://127.0.0.1:8000"));
    m_bridge = new DesktopBridge(m_appState, nullptr, m_policy, this);
}

void TestWebView2Widget::init()
{
    // Takes the shared policy, state and bridge. The widget is shown at a real size because later
    // tests click on it and drop onto it.
    m_widget = new WebView2Widget(m_policy, m_appState, m_bridge);
    m_widget->resize(900, 700);
    m_widget->show();
    // Waits for the browser to be ready, so each test starts with a usable page.
    QVERIFY(waitFor([&] { return m_widget->isReady(); }));
}

void TestWebView2Widget::cleanup()
{
    // Deleted before activation is reset, so the old browser sends no further requests with
    // credentials.
    delete m_widget;
    // The short wait lets queued events and deferred deletions from the browser run before the
    // next test builds its widget.
    QTest::qWait(50);
    m_widget = nullptr;
    // activate(false) applies an empty activation response, so the next test starts unactivated.
    activate(false);
}

void TestWebView2Widget::cleanupTestCase() {}

bool TestWebView2Widget::load(const QString &url)
{
    // A refused navigation before may still report its failure; wait for this load's success.
    QSignalSpy completed(m_widget, &WebView2Widget::navigationCompleted);
    // The spy exists before navigateTo, so a completion signalled during the call is still caught.
    m_widget->navigateTo(QUrl(url));
    // Succeeds only on a completion reporting success while the page shows exactly the requested
    // URL. A redirect, or a URL the engine rewrites, makes this fail after the 10 s limit.
    return waitFor([&] {
        for (const QList<QVariant> &signal : completed) {
            if (signal.value(0).toBool() && m_widget->page()->url() == QUrl(url))
                return true;
        }
        return false;
    }, 10000);
}

void TestWebView2Widget::activate(bool on)
{
    // Asking for the current state changes nothing and skips the check.
    if (on == m_appState->isActivated())
        return;
    QJsonObject response;
    if (on) {
        response = QJsonObject{{QStringLiteral("device_id"), QStringLiteral("device-test-1")},
                               {QStringLiteral("device_secret"), QStringLiteral("secret-test-value")},
                               {QStringLiteral("workspace_id"), QStringLiteral("workspace-1")}};
    }
    // Activating applies a response with device, secret and workspace fields. Deactivating applies
    // an empty object, which the comparison below requires to leave the state unactivated.
    m_appState->applyActivation(response, m_localRoot.path());
    QCOMPARE(m_appState->isActivated(), on);
}

QJsonArray TestWebView2Widget::logFor(const QString &origin) const
{
    QJsonArray entries;
    for (const QJsonValue &entry : m_service.requestLog()) {
        if (entry.toObject().value(QLatin1String("origin")).toString() == origin)
            entries.append(entry);
    }
    return entries;
}

void TestWebView2Widget::noBrowserAnswersScriptsAtOnce()
{
    // No bridge, and initialize() is never called on this local widget, so no browser runs behind
    // it.
    WebView2Widget widget(m_policy, m_appState, nullptr);
    bool called = false;
    // A non-empty starting value, so an empty result proves the callback actually wrote it.
    QString result = QStringLiteral("unset");
    widget.executeScript(QStringLiteral("1 + 1"), [&](const QString &text) {
        called = true;
        result = text;
    });
    // Checked right after the call, with no event loop in between: the callback must run before
    // executeScript returns.
    QVERIFY(called);
    QCOMPARE(result, QString());
}

void TestWebView2Widget::browserThatCannotStartReportsOnce()
{
    // A plain file where the browser's storage folder belongs: the browser cannot be created.
    QTemporaryDir data;
    // The scope guard restores the variable when the test returns, including an early return from
    // a failed QVERIFY.
    const QByteArray savedDataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    const auto restore = qScopeGuard([&] { qputenv("XDG_DATA_HOME", savedDataHome); });
    // The folder must lie under the redirected data home, or the blocking file below would not be
    // in the browser's way.
    const QString folder = WebView2Widget::webViewUserDataFolder();
    QVERIFY(folder.startsWith(data.path()));
    // Creates the parent directory so a plain file can occupy the folder's own path.
    QVERIFY(QDir().mkpath(QFileInfo(folder).path()));
    QFile blocker(folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    WebView2Widget widget(m_policy, m_appState, m_bridge);
    QSignalSpy completed(&widget, &WebView2Widget::navigationCompleted);
    // Asked before initialize(), while no browser exists yet.
    widget.navigateTo(QUrl(kServicePage));
    // Gives anything the widget scheduled at construction time a chance to run first. The single
    // failure counted below must cover both this wait and the explicit initialize().
    QTest::qWait(200);
    widget.initialize();
    widget.navigateTo(QUrl(QStringLiteral("http://127.0.0.1:8000/sign/app/later/")));
    // One failed completion in all, even though a start was attempted and two navigations were
    // asked for.
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.first().value(0).toBool(), false);
    QVERIFY(!widget.isReady());
    // The later URL is still kept as the one to load, and scripts are still answered at once with
    // an empty string.
    QCOMPARE(widget.pendingUrl(), QUrl(QStringLiteral("http://127.0.0.1:8000/sign/app/later/")));
    bool answered = false;
    widget.executeScript(QStringLiteral("1"), [&](const QString &result) { answered = result.isEmpty(); });
    QVERIFY(answered);
}

void TestWebView2Widget::pendingUrlKeepsOnlyTheLast()
{
    // Replaces the widget that init() showed with one not yet ready, so navigations queue.
    // cleanup() will delete this new one.
    delete m_widget;
    // Cleared first, so any request for the first path would show up below.
    m_service.clearRequestLog();
    m_widget = new WebView2Widget(m_policy, m_appState, m_bridge);
    m_widget->navigateTo(QUrl(QStringLiteral("http://127.0.0.1:8000/sign/app/first/")));
    m_widget->navigateTo(QUrl(QStringLiteral("http://127.0.0.1:8000/sign/app/second/")));
    QCOMPARE(m_widget->pendingUrl(), QUrl(QStringLiteral("http://127.0.0.1:8000/sign/app/second/")));
    QSignalSpy completed(m_widget, &WebView2Widget::navigationCompleted);
    // The first completion must already be the successful load of the second URL. The check after
    // it requires the queue to be empty once that load is done.
    QVERIFY(completed.wait(10000));
    QCOMPARE(completed.first().value(0).toBool(), true);
    QCOMPARE(m_widget->page()->url(), QUrl(QStringLiteral("http://127.0.0.1:8000/sign/app/second/")));
    QVERIFY(m_widget->pendingUrl().isEmpty());
    // The replaced URL never reached the server, not even briefly.
    for (const QJsonValue &entry : m_service.requestLog())
        QVERIFY(entry.toObject().value(QLatin1String("path")).toString() != QLatin1String("/sign/app/first/"));
}

void TestWebView2Widget::bridgeObjectsAndARoundTripOnTheServicePage()
{
    QVERIFY(load(kServicePage));
    QWebEnginePage *page = m_widget->page();
    // Both script objects exist on the service page and carry the same version text.
    QCOMPARE(runJs(page, QStringLiteral("orvaneSign.version")).toString(), QStringLiteral("0.2.0-stage2a"));
    QCOMPARE(runJs(page, QStringLiteral("orvaneUsbBridge.version")).toString(), QStringLiteral("0.2.0-stage2a"));
    // The stand-in's page asked for its documents on load and got the bridge's answer.
    QVERIFY(waitFor([&] { return runJs(page, QStringLiteral("document.body.dataset.documents")).toString() == QLatin1String("loaded"); }));
    // awaitJs results are read as maps with "ok", "value" and, for a rejected promise, "code".
    // This call checks a full round trip against the app state's theme.
    const QVariantMap theme = awaitJs(page, QStringLiteral("orvaneSign.getTheme()"));
    QCOMPARE(theme.value(QStringLiteral("value")).toString(), m_appState->theme());
    // No native preview is open, so there is none to close.
    const QVariantMap settled = awaitJs(page, QStringLiteral("orvaneSign.closeNativePreview()"));
    QCOMPARE(settled.value(QStringLiteral("ok")).toBool(), true);
    QCOMPARE(settled.value(QStringLiteral("value")).toMap(), (QVariantMap{{QStringLiteral("closed"), false}}));
    // A failure comes back as a rejected promise with its code: no native host lies beside
    // the test program.
    const QVariantMap usb = awaitJs(page, QStringLiteral("orvaneUsbBridge.sign({digest: 'x'})"), 20000);
    QCOMPARE(usb.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(usb.value(QStringLiteral("code")).toString(), QStringLiteral("ORVANE_USB_HELPER_UNAVAILABLE"));
}

void TestWebView2Widget::malformedMessagesGetNoReply()
{
    QVERIFY(load(kServicePage));
    QWebEnginePage *page = m_widget->page();
    // Eight malformed messages are posted: no id, an empty id, a numeric id, a marker other than
    // true, no marker, a string, an array and null. Then a well-formed probe whose args is not a
    // list is posted. The listener ignores the page's own "orvane-" replies.
    runJs(page, QStringLiteral(
        "window.__replies = [];"
        // The page's own calls (ids "orvane-…") may still be answered meanwhile.
        "chrome.webview.addEventListener('message', function (e) {"
        " if (!(typeof e.data.id === 'string' && e.data.id.indexOf('orvane-') === 0)) window.__replies.push(e.data.id); });"
        "[{orvaneSignBridge: true, method: 'sign:getStatus'},"
        " {orvaneSignBridge: true, id: '', method: 'sign:getStatus'},"
        " {orvaneSignBridge: true, id: 7, method: 'sign:getStatus'},"
        " {orvaneSignBridge: 'yes', id: 'not-a-request', method: 'sign:getStatus'},"
        " {id: 'no-marker', method: 'sign:getStatus'},"
        " 'just text', [1, 2], null"
        "].forEach(function (m) { chrome.webview.postMessage(m); });"
        "chrome.webview.postMessage({orvaneSignBridge: true, id: 'probe', method: 'sign:getStatus', args: 'not a list'});"
        "true"));
    // The probe is answered even with its odd args. Since it was posted last, its reply arriving
    // means the earlier ones were already handled.
    QVERIFY(waitFor([&] { return runJs(page, QStringLiteral("window.__replies.indexOf('probe') >= 0")).toBool(); }));
    // Extra time for any late reply to a malformed message; the list must still hold only the
    // probe.
    QTest::qWait(100);
    QCOMPARE(runJs(page, QStringLiteral("window.__replies")).toStringList(), QStringList{QStringLiteral("probe")});
}

void TestWebView2Widget::laterRepliesArriveAsMessages()
{
    // Replies given after the page's call returned (worker methods) travel on their own.
    QVERIFY(load(kServicePage));
    QWebEnginePage *page = m_widget->page();
    runJs(page, QStringLiteral("window.__later = [];"
                               "chrome.webview.addEventListener('message', function (e) {"
                               " if (e.data.id === 'orvane-later-1') window.__later.push(JSON.stringify(e.data)); });"
                               "true"));
    // A result posted with no call in flight still reaches the page, under the given id, as a
    // message event.
    m_widget->postBridgeResult(QStringLiteral("orvane-later-1"), DesktopBridge::okResult(QVariantMap{{QStringLiteral("n"), 42}}));
    QVERIFY(waitFor([&] { return runJs(page, QStringLiteral("window.__later.length")).toInt() == 1; }));
    // The exact text fixes the reply's shape and key order: id, the result marker, then the result
    // with "ok" and "value".
    QCOMPARE(runJs(page, QStringLiteral("window.__later[0]")).toString(),
             QStringLiteral(R"({"id":"orvane-later-1","orvaneSignBridgeResult":true,"result":{"ok":true,"value":{"n":42}}})"));
    // A store's result is JSON already and travels as it is, to the same text.
    runJs(page, QStringLiteral("chrome.webview.addEventListener('message', function (e) {"
                               " if (e.data.id === 'orvane-later-2') window.__later.push(JSON.stringify(e.data)); });"
                               "true"));
    // A JSON array wrapped in a QVariant, including an empty string, comes out as the same array.
    // The empty string stays "" rather than becoming null.
    m_widget->postBridgeResult(QStringLiteral("orvane-later-2"),
                               DesktopBridge::okResult(QVariant(QJsonArray{QJsonObject{{QStringLiteral("n"), 42}}, QString()})));
    QVERIFY(waitFor([&] { return runJs(page, QStringLiteral("window.__later.length")).toInt() == 2; }));
    QCOMPARE(runJs(page, QStringLiteral("window.__later[1]")).toString(),
             QStringLiteral(R"({"id":"orvane-later-2","orvaneSignBridgeResult":true,"result":{"ok":true,"value":[{"n":42},""]}})"));
}

void TestWebView2Widget::pageListenersSeeTheBridgesRepliesToo()
{
    // The bridge's script takes its replies without a DOM event; a page that listens still gets
    // every reply as a "message" event, as the WebView2 interface delivers it, and cannot take
    // the bridge's own handler over.
    QVERIFY(load(kServicePage));
    QWebEnginePage *page = m_widget->page();
    // A first call completes before the listener and the rival handler are attached, so neither
    // sees that call's reply.
    QCOMPARE(awaitJs(page, QStringLiteral("orvaneSign.getTheme()")).value(QStringLiteral("ok")).toBool(), true);
    // __orvaneBridgeReplies is called a second time, with a handler of the page's own; the count
    // below must stay 0.
    runJs(page, QStringLiteral("window.__seen = []; window.__stolen = 0;"
                               "chrome.webview.__orvaneBridgeReplies(function () { window.__stolen++; });"
                               "chrome.webview.addEventListener('message', function (e) { window.__seen.push(e.data.id); });"
                               "true"));
    QCOMPARE(awaitJs(page, QStringLiteral("orvaneSign.getTheme()")).value(QStringLiteral("ok")).toBool(), true);
    const QStringList seen = runJs(page, QStringLiteral("window.__seen")).toStringList();
    // One call gives one reply event, carrying the bridge's own "orvane-" id.
    QCOMPARE(seen.size(), 1);
    QVERIFY(seen.first().startsWith(QLatin1String("orvane-")));
    QCOMPARE(runJs(page, QStringLiteral("window.__stolen")).toInt(), 0);
}

void TestWebView2Widget::framesCannotTalkToTheDesktop()
{
    QVERIFY(load(kServicePage));
    QWebEnginePage *page = m_widget->page();
    // A frame of the same application page gets the objects (the script runs in every frame),
    // but only the top document reaches the desktop.
    runJs(page, QStringLiteral(
        "window.__frameResult = 'pending';"
        "var f = document.createElement('iframe'); f.src = '/sign/app/frame/';"
        "f.onload = function () {"
        "  var w = f.contentWindow;"
        "  window.__frameHasBridge = typeof w.orvaneSign === 'object';"
        "  w.orvaneSign.getStatus().then(function () { window.__frameResult = 'resolved'; },"
        "                                function () { window.__frameResult = 'rejected'; });"
        "};"
        "document.body.appendChild(f); true"));
    // The frame is known to hold the bridge object before its call is judged.
    QVERIFY(waitFor([&] { return runJs(page, QStringLiteral("window.__frameHasBridge === true")).toBool(); }));
    // 300 ms in which a reply to the frame's call could arrive. None may: its promise is neither
    // resolved nor rejected.
    QTest::qWait(300);
    QCOMPARE(runJs(page, QStringLiteral("window.__frameResult")).toString(), QStringLiteral("pending"));
    // The frame has no global named qt at all.
    QCOMPARE(runJs(page, QStringLiteral("typeof (document.querySelector('iframe').contentWindow.qt)")).toString(),
             QStringLiteral("undefined"));
    // A later call from the top document still succeeds after the frame's attempt.
    const QVariantMap top = awaitJs(page, QStringLiteral("orvaneSign.getStatus()"));
    QCOMPARE(top.value(QStringLiteral("ok")).toBool(), true);
}

void TestWebView2Widget::navigationPolicy_data()
{
    // "how" picks the action: load calls navigateTo, link clicks an anchor, open runs window.open
    // from a real mouse click, script-open runs it from a timer with no click, and redirect has
    // the service server answer with a redirect.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("allowed");
    // Built from m_foreign's bound port, so this row data depends on initTestCase having listened.
    const QString foreign = m_foreign.origin() + QStringLiteral("/sign/app/documents/");
    QTest::newRow("service app page") << "load" << kServicePage << true;
    QTest::newRow("app root") << "load" << "http://127.0.0.1:8000/sign/app" << true;
    QTest::newRow("other allowed origin") << "load" << kOtherOriginPage << true;
    // "/sign/apps" begins with the text "/sign/app" but is a different path segment, and it is
    // refused.
    QTest::newRow("apps is not app") << "load" << "http://127.0.0.1:8000/sign/apps" << false;
    QTest::newRow("foreign origin") << "load" << foreign << false;
    QTest::newRow("javascript") << "load" << "javascript:document.title='x'" << false;
    QTest::newRow("data") << "load" << "data:text/html,<p>x</p>" << false;
    QTest::newRow("file") << "load" << "file:///etc/hostname" << false;
    QTest::newRow("page link to foreign origin") << "link" << foreign << false;
    QTest::newRow("page link to apps") << "link" << "http://127.0.0.1:8000/sign/apps" << false;
    QTest::newRow("page link within the app") << "link" << "http://127.0.0.1:8000/sign/app/other/" << true;
    QTest::newRow("redirect to foreign origin") << "redirect" << foreign << false;
    QTest::newRow("clicked window.open to foreign origin") << "open" << foreign << false;
    QTest::newRow("clicked window.open within the app") << "open" << "http://127.0.0.1:8000/sign/app/popup/" << true;
    // A popup no user asked for is dropped without a word, whatever its address.
    QTest::newRow("scripted window.open within the app") << "script-open" << "http://127.0.0.1:8000/sign/app/popup/" << false;
    QTest::newRow("scripted window.open to foreign origin") << "script-open" << foreign << false;
}

void TestWebView2Widget::navigationPolicy()
{
    QFETCH(QString, how);
    QFETCH(QString, target);
    QFETCH(bool, allowed);
    QVERIFY(load(kServicePage));
    QWebEnginePage *page = m_widget->page();
    // Both spies are created after the service page has loaded, so they see only this row's
    // action.
    QSignalSpy blocked(m_widget, &WebView2Widget::blockedNavigation);
    QSignalSpy urlChanged(page, &QWebEnginePage::urlChanged);
    // By default the refused URL reported is the target itself.
    QUrl expectedBlocked(target);
    if (how == QLatin1String("load")) {
        m_widget->navigateTo(QUrl(target));
    } else if (how == QLatin1String("link")) {
        runJs(page, QStringLiteral("var a = document.createElement('a'); a.href = %1; document.body.appendChild(a); a.click(); true")
                        .arg(DesktopBridge::jsonStringLiteral(target)));
    } else if (how == QLatin1String("open")) {
        // A real click: the popup is the user's.
        runJs(page, QStringLiteral("var b = document.createElement('button'); b.style.cssText = 'position:fixed;left:0;"
                                   "top:0;width:100%;height:100%'; b.onclick = function () { window.open(%1); };"
                                   "document.body.appendChild(b); true")
                        .arg(DesktopBridge::jsonStringLiteral(target)));
        // The view's focus proxy is the widget that takes input. The button covers the whole page,
        // so a click at (100, 100) hits it and window.open runs with a user gesture.
        QWidget *surface = m_widget->findChild<QWebEngineView *>()->focusProxy();
        QVERIFY(surface);
        QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(100, 100));
    } else if (how == QLatin1String("script-open")) {
        runJs(page, QStringLiteral("setTimeout(function () { window.open(%1); }, 0); true")
                        .arg(DesktopBridge::jsonStringLiteral(target)));
        // A popup opened without a gesture raises no blocked-navigation notice, even for a foreign
        // origin, and the page stays where it was.
        QTest::qWait(600);
        QCOMPARE(blocked.count(), 0);
        QCOMPARE(page->url(), QUrl(kServicePage));
        return;
    } else if (how == QLatin1String("redirect")) {
        m_widget->navigateTo(QUrl(kServicePage + QStringLiteral("?standin_fault=redirect&standin_redirect=") + m_foreign.origin()));
        // The refused URL is the hop's destination, as the service server builds it: the given
        // origin plus the documents path, keeping the redirect parameter in its query.
        expectedBlocked = QUrl(m_foreign.origin() + QStringLiteral("/sign/app/documents/?standin_redirect=") + m_foreign.origin());
    }
    if (allowed && how == QLatin1String("open")) {
        // An allowed popup is expected to load in this same page.
        QVERIFY(waitFor([&] { return page->url() == QUrl(target); }));
    } else if (allowed) {
        // A loaded app root may come back with a trailing slash. The other origin's page is
        // recognised by its documents path.
        QVERIFY(waitFor([&] { return page->url() == QUrl(target) || page->url() == QUrl(target + QLatin1Char('/'))
                                     || page->url().path() == QLatin1String("/sign/app/documents/"); }));
    }
    if (allowed) {
        // 100 ms for a late notice that must not come.
        QTest::qWait(100);
        QCOMPARE(blocked.count(), 0);
    } else {
        QVERIFY(waitFor([&] { return blocked.count() > 0; }));
        // Only the first notice is compared. Afterwards the page must still be an allowed app URL
        // on the service origin.
        QCOMPARE(blocked.first().value(0).toUrl(), expectedBlocked);
        QTest::qWait(100);
        QVERIFY(SignUrlPolicy::originOf(page->url()) == QLatin1String("http://127.0.0.1:8000"));
        QVERIFY(m_policy->isAllowedAppUrl(page->url()));
    }
}

void TestWebView2Widget::unknownSchemesNeverReachTheDesktop()
{
    UrlHandlerProbe probe;
    const QStringList schemes{QStringLiteral("mailto"), QStringLiteral("orvanesign")};
    // With probe handlers in place, anything handed to the desktop for these schemes lands in
    // probe.opened and not in a real program.
    for (const QString &scheme : schemes)
        QDesktopServices::setUrlHandler(scheme, &probe, "open");
    // The handlers are removed however the test ends, so later tests and the desktop are
    // unaffected.
    const auto unset = qScopeGuard([&] {
        for (const QString &scheme : schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    });
    QVERIFY(load(kServicePage));
    QWebEnginePage *page = m_widget->page();
    // A link in the top document, a frame and a script-driven location change.
    runJs(page, QStringLiteral(
        "var a = document.createElement('a'); a.href = 'mailto:someone@orvane.example'; document.body.appendChild(a); a.click();"
        "var f = document.createElement('iframe'); f.src = 'orvanesign://activate?code=x'; document.body.appendChild(f);"
        "true"));
    // The link and the frame get time to act before the location change is tried.
    QTest::qWait(300);
    runJs(page, QStringLiteral("window.location.href = 'orvanesign://activate?code=y'; true"));
    QTest::qWait(500);
    // None of the three attempts reached a desktop handler, and the page did not move.
    QCOMPARE(probe.opened, QList<QUrl>());
    QCOMPARE(page->url(), QUrl(kServicePage));
}

void TestWebView2Widget::credentialsOnlyToTheServiceAndNeverAcrossARedirect()
{
    const QString service = QStringLiteral("http://127.0.0.1:8000");
    const QString other = QStringLiteral("http://localhost:8000");
    // Paths of log entries that carried either header. Entries with neither are ignored.
    auto withCredentials = [](const QJsonArray &entries) {
        QStringList paths;
        for (const QJsonValue &entry : entries) {
            const QJsonObject e = entry.toObject();
            if (e.value(QLatin1String("authorization")).toBool() || e.value(QLatin1String("device_id")).toBool())
                paths << e.value(QLatin1String("path")).toString();
        }
        return paths;
    };
    // Fetches from the current page and resolves with the status code. The call is used only to
    // wait until the request has been made.
    auto fetchApi = [&](const QString &url) {
        return awaitJs(m_widget->page(), QStringLiteral("fetch(%1).then(function (r) { return r.status; })")
                                              .arg(DesktopBridge::jsonStringLiteral(url)));
    };

    // Before activation nothing carries credentials.
    m_service.clearRequestLog();
    QVERIFY(load(kServicePage));
    fetchApi(QStringLiteral("/sign/api/v1/workspace"));
    QCOMPARE(withCredentials(m_service.requestLog()), QStringList());

    // Activated: the service's pages and what they request on the credentialed paths carry
    // both headers; nothing else does.
    activate(true);
    m_service.clearRequestLog();
    QVERIFY(load(kServicePage));
    fetchApi(QStringLiteral("/sign/api/v1/workspace"));
    QVERIFY(load(QStringLiteral("http://127.0.0.1:8000/sign/app/second/")));
    const QStringList servicePaths = withCredentials(logFor(service));
    // The app script is on this list, so subresources of a service page carry credentials too, not
    // just the page itself.
    for (const char *path : {"/sign/app/documents/", "/sign/api/v1/workspace", "/sign/app/second/", "/sign/app/static/app.js"})
        QVERIFY2(servicePaths.contains(QLatin1String(path)), path);
    QVERIFY(!servicePaths.contains(QStringLiteral("/favicon.ico")));
    // Every service request carries both headers or neither, never one alone.
    for (const QJsonValue &entry : logFor(service)) {
        const QJsonObject e = entry.toObject();
        QCOMPARE(e.value(QLatin1String("device_id")).toBool(), e.value(QLatin1String("authorization")).toBool());
    }

    // Another allowed origin never gets them, neither its page nor its API paths.
    m_service.clearRequestLog();
    QVERIFY(load(kOtherOriginPage));
    fetchApi(QStringLiteral("/sign/api/v1/workspace"));
    // Requests from the other origin must be present, or the empty credential list below would
    // prove nothing.
    QVERIFY(!logFor(other).isEmpty());
    // (The service page left behind may still be finishing its own fetches: judge the other origin's.)
    QCOMPARE(withCredentials(logFor(other)), QStringList());

    // A credentialed navigation redirected to the other origin is stopped at the hop.
    QVERIFY(load(kServicePage));
    m_service.clearRequestLog();
    QSignalSpy blocked(m_widget, &WebView2Widget::blockedNavigation);
    // Without a redirect target, the assertion below expects the service server's redirect to lead
    // to the other local origin.
    m_widget->navigateTo(QUrl(kServicePage + QStringLiteral("?standin_fault=redirect")));
    QVERIFY(waitFor([&] { return blocked.count() > 0; }));
    QCOMPARE(SignUrlPolicy::originOf(blocked.first().value(0).toUrl()), other);
    // A fetch redirected there arrives without credentials; a credentialed frame is stopped.
    QVERIFY(load(kServicePage));
    // The redirected fetch is judged at the end, from the other origin's log.
    fetchApi(QStringLiteral("/sign/api/v1/workspace?standin_fault=redirect"));
    // A foreign origin that does not opt in to the credential headers never receives them:
    // the engine asks it first (a preflight without them) and stops there. (One that grants
    // them for the service's origin would get a fetch the service itself redirected there;
    // the engine sends that hop before it can be refused. The README says so.)
    CredentialHungryServer foreign;
    // This origin does not grant the headers in its preflight.
    foreign.grantsPreflight = false;
    QVERIFY(foreign.listen());
    // Three rounds, so later fetches may travel on connections the server leaves open. Every
    // request recorded from every round must still carry neither header.
    for (int attempt = 0; attempt < 3; ++attempt)
        fetchApi(QStringLiteral("/sign/api/v1/workspace?standin_fault=redirect&standin_redirect=") + foreign.origin());
    QVERIFY(!foreign.requests.isEmpty());
    for (const QString &request : std::as_const(foreign.requests))
        QVERIFY2(request.endsWith(QLatin1String(" none")), qPrintable(request));
    // A service frame whose own request is redirected. The frame's first request must be
    // credentialed and its hop stopped.
    runJs(m_widget->page(), QStringLiteral("var f = document.createElement('iframe');"
                                           "f.src = '/sign/app/frame/?standin_fault=redirect'; document.body.appendChild(f); true"));
    // Waits until the frame's request reached the service; the 300 ms after that lets any hop
    // happen.
    QVERIFY(waitFor([&] {
        for (const QJsonValue &entry : logFor(service))
            if (entry.toObject().value(QLatin1String("path")).toString() == QLatin1String("/sign/app/frame/"))
                return true;
        return false;
    }));
    QTest::qWait(300);
    const QStringList credentialed = withCredentials(logFor(service));
    QVERIFY(credentialed.contains(QStringLiteral("/sign/app/documents/")));
    QVERIFY(credentialed.contains(QStringLiteral("/sign/app/frame/")));
    // The redirected navigations were stopped before their hop: the other origin saw only the
    // fetch, without credentials.
    for (const QJsonValue &entry : logFor(other))
        QVERIFY(entry.toObject().value(QLatin1String("path")).toString().startsWith(QLatin1String("/sign/api/v1/")));
    QCOMPARE(withCredentials(logFor(other)), QStringList());
}

void TestWebView2Widget::foreignFramesGetNoCredentialsDialogsOrPopups()
{
    // Activated, so the device's credentials are there to be leaked if the policy let them
    // through.
    activate(true);
    ForeignPageServer foreign;
    QVERIFY(foreign.listen());
    // Served in a frame, this page submits a cross-site form to the service's delete path on load.
    foreign.pages.insert("/post", "<form id=f method=POST action='http://127.0.0.1:8000/sign/api/v1/documents/doc-1/delete'>"
                                  "</form><script>document.getElementById('f').submit()</script>");
    // This page calls the three dialog kinds and reports confirm's and prompt's results to the
    // parent as a JSON string.
    foreign.pages.insert("/dialogs", "<script>var r = {confirmed: confirm('x'), typed: prompt('\xc4\xafveskite PIN')};"
                                     "alert('x'); parent.postMessage(JSON.stringify(r), '*');</script>");
    // This page tries a popup to an allowed app page and reports whether a window came back.
    foreign.pages.insert("/popup", "<script>var w = window.open('http://127.0.0.1:8000/sign/app/second/');"
                                   "parent.postMessage(JSON.stringify({opened: !!w}), '*');</script>");
    // Every dialog that shows is recorded and closed at once.
    QStringList shown;
    QTimer closer;
    // Any modal that appears is recorded by title and closed, so a shown dialog cannot hang the
    // test.
    connect(&closer, &QTimer::timeout, this, [&] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            shown << modal->windowTitle();
            modal->close();
        }
    });
    closer.start(20);

    QVERIFY(load(kServicePage));
    QSignalSpy blocked(m_widget, &WebView2Widget::blockedNavigation);
    // Only string messages are collected, which is what the frames send.
    runJs(m_widget->page(), QStringLiteral("window.__frames = []; window.addEventListener('message', function (e) {"
                                           " if (typeof e.data === 'string') window.__frames.push(e.data); }); true"));
    m_service.clearRequestLog();
    for (const char *path : {"/post", "/dialogs", "/popup"}) {
        runJs(m_widget->page(), QStringLiteral("var f = document.createElement('iframe'); f.src = %1;"
                                               "document.body.appendChild(f); true")
                                    .arg(DesktopBridge::jsonStringLiteral(foreign.origin() + QLatin1String(path))));
    }
    // Two reports are expected: the dialogs page and the popup page. The form page sends none.
    QVERIFY(waitFor([&] { return runJs(m_widget->page(), QStringLiteral("window.__frames.length")).toInt() == 2; }, 10000));
    // The form did reach the service; the check below reads the flags recorded for that request.
    QVERIFY(waitFor([&] {
        for (const QJsonValue &entry : m_service.requestLog())
            if (entry.toObject().value(QLatin1String("path")).toString().endsWith(QLatin1String("/delete")))
                return true;
        return false;
    }));
    // The cross-site form reached the service without the device's credentials.
    for (const QJsonValue &entry : m_service.requestLog()) {
        const QJsonObject e = entry.toObject();
        if (e.value(QLatin1String("path")).toString().endsWith(QLatin1String("/delete"))) {
            QVERIFY(!e.value(QLatin1String("authorization")).toBool());
            QVERIFY(!e.value(QLatin1String("device_id")).toBool());
        }
    }
    const QStringList answers = runJs(m_widget->page(), QStringLiteral("window.__frames")).toStringList();
    // confirm gives false and prompt gives null, as when no dialog is shown.
    QVERIFY(answers.contains(QStringLiteral("{\"confirmed\":false,\"typed\":null}")));
    // The popup page received no window.
    QVERIFY(answers.contains(QStringLiteral("{\"opened\":false}")));
    QTest::qWait(300);
    QCOMPARE(shown, QStringList());   // no dialog for a foreign frame
    QCOMPARE(blocked.count(), 0);     // and nothing of its text in the notice
    QCOMPARE(m_widget->page()->url(), QUrl(kServicePage));

    // The application's own page gets its dialog, titled with the program's name.
    runJs(m_widget->page(), QStringLiteral("setTimeout(function () { window.__confirmed = confirm('T\u0119sti?'); }, 0); true"));
    QVERIFY(waitFor([&] { return !shown.isEmpty(); }));
    // Exactly one dialog appears, titled with the program's name.
    QCOMPARE(shown, QStringList{QStringLiteral("Orvane Sign")});
}

void TestWebView2Widget::desktopEventsTargetTheServiceOrigin()
{
    // Records type, sender origin and detail text of each desktop event message.
    const QString listen = QStringLiteral(
        "window.__events = []; window.addEventListener('message', function (e) {"
        " if (e.data && e.data.orvaneSignDesktopEvent) window.__events.push([e.data.type, e.origin, JSON.stringify(e.data.detail)]); });"
        " true");
    QVERIFY(load(kServicePage));
    // Reinstalled after each load, since navigation discards the window's state.
    runJs(m_widget->page(), listen);
    m_bridge->postDesktopEvent(QStringLiteral("orvane-sign-drop-state"),
                               QJsonObject{{QStringLiteral("active"), true}, {QStringLiteral("busy"), false}});
    // Exactly one event arrives, sent from the service origin, with its detail keys in the order
    // given.
    QVERIFY(waitFor([&] { return runJs(m_widget->page(), QStringLiteral("window.__events.length")).toInt() == 1; }));
    QCOMPARE(runJs(m_widget->page(), QStringLiteral("window.__events[0]")).toStringList(),
             (QStringList{"orvane-sign-drop-state", "http://127.0.0.1:8000", R"({"active":true,"busy":false})"}));

    // On a page of another origin the event's target origin does not match: nothing arrives.
    QVERIFY(load(kOtherOriginPage));
    runJs(m_widget->page(), listen);
    m_bridge->postDesktopEvent(QStringLiteral("orvane-sign-drop-state"), QJsonObject{{QStringLiteral("active"), false}});
    // 300 ms in which an event could arrive on the other origin's page; none may.
    QTest::qWait(300);
    QCOMPARE(runJs(m_widget->page(), QStringLiteral("window.__events.length")).toInt(), 0);
}

void TestWebView2Widget::readPageTextGivesJson()
{
    QVERIFY(load(kServicePage));
    QString text;
    // The callback runs later, so the test waits until the text is filled in.
    m_widget->readPageText([&](const QString &result) { text = result; });
    QVERIFY(waitFor([&] { return !text.isEmpty(); }));
    // The script returns JSON text, and the callback gets the script result as JSON: a string literal.
    QVERIFY(text.startsWith(QLatin1String("\"\\\"")));
    QVERIFY(text.contains(QLatin1String("Orvane Sign")));
}

void TestWebView2Widget::permissionRequestsAreDenied()
{
    QVERIFY(load(kServicePage));
    // Notification permission resolves as "denied" rather than being left pending.
    const QVariantMap notification = awaitJs(m_widget->page(), QStringLiteral("Notification.requestPermission()"));
    QCOMPARE(notification.value(QStringLiteral("value")).toString(), QStringLiteral("denied"));
    const QVariantMap geolocation = awaitJs(m_widget->page(), QStringLiteral(
        "new Promise(function (resolve) { navigator.geolocation.getCurrentPosition("
        " function () { resolve('granted'); }, function (e) { resolve('refused ' + e.code); }); })"));
    // Code 1 is the Geolocation API's permission-denied error, so the request was refused rather
    // than timed out.
    QCOMPARE(geolocation.value(QStringLiteral("value")).toString(), QStringLiteral("refused 1"));
}

void TestWebView2Widget::localFileDrops_data()
{
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QStringList>("emitted");
    // Web links are dropped from a mixed list. The local paths come back in order, and the space
    // in "c d.docx" stays a space rather than %20.
    QTest::newRow("local files") << QList<QUrl>{QUrl::fromLocalFile("/tmp/a.pdf"), QUrl(QStringLiteral("https://x.example/b")),
                                                QUrl::fromLocalFile("/tmp/c d.docx")}
                                 << QStringList{"/tmp/a.pdf", "/tmp/c d.docx"};
    // With no local file there is no signal at all.
    QTest::newRow("only web links") << QList<QUrl>{QUrl(QStringLiteral("https://x.example/b"))} << QStringList();
}

void TestWebView2Widget::localFileDrops()
{
    QFETCH(QList<QUrl>, urls);
    QFETCH(QStringList, emitted);
    QVERIFY(load(kServicePage));
    // Onto the widget itself, and onto the browser's own widget that covers it.
    QWidget *browserSurface = nullptr;
    // Keeps the last visible child that has no child widgets of its own, which is taken to be the
    // browser's drawing surface.
    for (QWidget *child : m_widget->findChildren<QWidget *>()) {
        if (child->isVisible() && child->findChildren<QWidget *>().isEmpty())
            browserSurface = child;
    }
    QVERIFY(browserSurface);
    // The same drop is sent to the widget and to that surface. Each must handle it.
    for (QWidget *target : {static_cast<QWidget *>(m_widget), browserSurface}) {
        QSignalSpy dropped(m_widget, &WebView2Widget::localFilesDropped);
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        // The drag is accepted even when it holds only web links.
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // Marked unaccepted first, so acceptance below can only come from the widget's handler.
        drop.setAccepted(false);
        QCoreApplication::sendEvent(target, &drop);
        QCOMPARE(dropped.count(), emitted.isEmpty() ? 0 : 1);
        if (!emitted.isEmpty()) {
            QVERIFY(drop.isAccepted());
            // The signal carries the local paths as a list of strings, compared in order.
            QCOMPARE(dropped.first().value(0).value<QList<QString>>(), emitted);
        }
    }
    // Nothing dropped ever navigates the page.
    QTest::qWait(100);
    // No drop loads anything into the page.
    QCOMPARE(m_widget->page()->url(), QUrl(kServicePage));
}

ORVANE_WEBENGINE_TEST_MAIN(TestWebView2Widget)
#include "test_webview2widget.moc"
