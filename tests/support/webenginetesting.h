#pragma once
// Small helpers for tests that drive the real browser engine (offscreen, headless Chromium).

#include "bridge/previewschemehandler.h"
#include "bridge/webview2widget.h"
#include "shell/applicationidentity.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include <memory>

namespace WebEngineTesting {

// The workspace page of the local stand-in (the service the test main below configures).
inline const QString kServicePage = QStringLiteral("http://127.0.0.1:8000/sign/app/documents/");

// Runs a script in the page's main world and waits for its result.
inline QVariant runJs(QWebEnginePage *page, const QString &script, int timeoutMs = 5000)
{
    auto state = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    page->runJavaScript(script, QWebEngineScript::MainWorld, [state](const QVariant &value) {
        state->first = true;
        state->second = value;
    });
    QDeadlineTimer deadline(timeoutMs);
    while (!state->first && !deadline.hasExpired())
        QTest::qWait(5);
    return state->second;
}

// Evaluates a script expression that may give a promise and waits until it settles.
// The map holds ok, and value or message and code.
inline QVariantMap awaitJs(QWebEnginePage *page, const QString &expression, int timeoutMs = 5000)
{
    runJs(page, QStringLiteral("window.__awaited = undefined;"
                               "Promise.resolve().then(function () { return (%1); }).then("
                               "function (v) { window.__awaited = {ok: true, value: v === undefined ? null : v}; },"
                               "function (e) { window.__awaited = {ok: false, message: String(e && e.message),"
                               " code: e && e.code !== undefined ? e.code : null}; }); true;")
                    .arg(expression));
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QVariant settled = runJs(page, QStringLiteral("window.__awaited"));
        if (settled.typeId() == QMetaType::QVariantMap)
            return settled.toMap();
        QTest::qWait(5);
    }
    return {{QStringLiteral("timeout"), true}};
}

inline bool waitFor(const std::function<bool()> &condition, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

// Loads a URL into a plain page and waits for the load to finish.
inline bool loadPage(QWebEnginePage *page, const QUrl &url, int timeoutMs = 10000)
{
    QSignalSpy finished(page, &QWebEnginePage::loadFinished);
    page->load(url);
    return finished.wait(timeoutMs) && finished.last().value(0).toBool();
}

// Shows the widget and opens the stand-in's workspace page in it; true once the page has loaded.
inline bool showServicePage(WebView2Widget *widget, int timeoutMs = 30000)
{
    widget->resize(800, 600);
    widget->show();
    QSignalSpy completed(widget, &WebView2Widget::navigationCompleted);
    widget->navigateTo(QUrl(kServicePage));
    return waitFor([&] { return !completed.isEmpty() && completed.last().value(0).toBool(); }, timeoutMs);
}

// The local development origins are fixed to port 8000; another run holding it briefly (a
// test of another folder started outside this CTest run) is waited for.
template <typename Server>
inline bool listenOnServicePort(Server &server, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!server.listen(8000)) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(200);
    }
    return true;
}

}  // namespace WebEngineTesting

// The engine shares OpenGL contexts between its processes; the attribute must be set before
// the application object exists. The service configuration is the local stand-in on port 8000;
// the application's own identity places the data where the program would find it.
#define ORVANE_WEBENGINE_TEST_MAIN(TestClass)                                                       \
    int main(int argc, char *argv[])                                                                \
    {                                                                                               \
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);                                 \
        PreviewSchemeHandler::registerScheme();                                                     \
        qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");                                           \
        qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");                                   \
        QApplication app(argc, argv);                                                               \
        applyApplicationIdentity();                                                                 \
        TestClass test;                                                                             \
        return QTest::qExec(&test, argc, argv);                                                     \
    }
