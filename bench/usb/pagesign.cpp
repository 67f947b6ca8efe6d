#include "pagesign.h"

#include "webenginetesting.h"

#include "bridge/desktopbridge.h"
#include "bridge/webview2widget.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "standinserver.h"

#include <QElapsedTimer>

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
    if (!waitFor([&] { return !completed.isEmpty() && completed.last().value(0).toBool(); }, 30000)) {
        std::fprintf(stderr, "bench_usb: the stand-in page did not load\n");
        return {};
    }
    const QString call = QStringLiteral("window.orvaneUsbBridge.sign({digest: '%1'})").arg(QString::fromLatin1(digest.toBase64()));
    QList<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QVariantMap settled = awaitJs(widget->page(), call, 60000);
        if (!settled.value(QStringLiteral("ok")).toBool()) {
            std::fprintf(stderr, "bench_usb: sign from the page failed: %s\n",
                         qPrintable(settled.value(QStringLiteral("message")).toString()));
            return {};
        }
        times.append(double(timer.nsecsElapsed()) / 1e6);
    }
    return times;
}

}  // namespace usbbench
