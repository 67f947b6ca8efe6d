/*
 * Measures orvaneUsbBridge.sign calls made from a page in the real browser widget. A StandinServer
 * serves the page on the service port. AppState, SignUrlPolicy and DesktopBridge are wired into a
 * WebView2Widget, and a successful navigation is awaited. In each round, injected script stores
 * the call's outcome in window.__pageSign, which is polled until it is set. A taken port, a page
 * that does not load, or any failed or unanswered call returns an empty list.
 */
#include "pagesign.h"

#include "../pagebench.h"
#include "webenginetesting.h"

#include "bridge/desktopbridge.h"
#include "bridge/webview2widget.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "standinserver.h"

#include <cstdio>
#include <memory>

namespace usbbench {

QList<double> pageSignMs(int rounds, const QByteArray &digest)
{
    using namespace WebEngineTesting;
    StandinServer service;
    if (!listenOnServicePort(service)) {
        std::fprintf(stderr, "bench_usb: port 8000 is taken\n");
        return {};
    }
    AppState state;
    SignUrlPolicy policy{QString()};
    DesktopBridge bridge(&state, nullptr, &policy);
    auto widget = std::make_unique<WebView2Widget>(&policy, &state, &bridge);
    widget->resize(800, 600);
    widget->show();
    QSignalSpy completed(widget.get(), &WebView2Widget::navigationCompleted);
    widget->navigateTo(QUrl(QStringLiteral("http://127.0.0.1:8000/sign/app/documents/")));
    // Only the latest navigationCompleted must carry true, so an earlier failed navigation
    // followed by a success still passes.
    if (!waitFor([&] { return !completed.isEmpty() && completed.last().value(0).toBool(); }, 30000)) {
        std::fprintf(stderr, "bench_usb: the stand-in page did not load\n");
        return {};
    }
    // Each call is timed by the page's own clock, from the call to its promise settling, so the
    // polling that collects the outcome adds nothing to the figure.
    const QString call = QStringLiteral(
        "window.__pageSign = null;"
        "(function () { var t0 = performance.now();"
        "  window.orvaneUsbBridge.sign({digest: '%1'}).then("
        "    function () { window.__pageSign = {ok: true, ms: performance.now() - t0}; },"
        "    function (e) { window.__pageSign = {ok: false, message: String(e && e.message)}; });"
        "})(); true").arg(QString::fromLatin1(digest.toBase64()));
    QList<double> times;
    for (int i = 0; i < rounds; ++i) {
        // The script first resets window.__pageSign to null, which reads back as an empty map.
        // This way the poll waits for this round's own outcome and not the previous one.
        pagebench::evaluate(widget->page(), call);
        QVariantMap settled;
        const bool done = pagebench::waitUntil([&] {
            settled = pagebench::evaluate(widget->page(), QStringLiteral("window.__pageSign")).toMap();
            return !settled.isEmpty();
        }, 60000);
        if (!done || !settled.value(QStringLiteral("ok")).toBool()) {
            std::fprintf(stderr, "bench_usb: sign from the page failed: %s\n",
                         done ? qPrintable(settled.value(QStringLiteral("message")).toString()) : "no answer in 60 s");
            return {};
        }
        // The duration measured by performance.now in the page, so the polling interval adds
        // nothing.
        times.append(settled.value(QStringLiteral("ms")).toDouble());
    }
    return times;
}

}  // namespace usbbench
