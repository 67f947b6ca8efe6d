// bench_bridge: 1,000 sequential bridge round trips from the page (call -> message parser ->
// dispatch -> reply -> promise settled) against a bare QWebChannel echo of the same request
// text in the same run; then a listing of 10,000 documents from the page against the store's
// own listing, the reply's JSON text made from it, and that text fetched through the bare
// channel and parsed in the page. Runs headless against an in-process stand-in on
// 127.0.0.1:8000 (the bridge script installs itself only on the service's pages) with its data
// in a temp folder.
// Between the page's measured blocks the program waits in its event loop, never asleep, as the
// app's own thread does (pagebench.h).
#include "bridge/desktopbridge.h"
#include "bridge/webview2widget.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "store/localstore.h"

#include "../catalogue.h"
#include "../pagebench.h"

#include "standinserver.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

constexpr int kRoundTrips = 1000;
constexpr int kWarmUp = 50;
constexpr int kBlock = 10;
constexpr int kListedDocuments = 10000;
constexpr int kListingRounds = 5;
const char kPageUrl[] = "http://127.0.0.1:8000/sign/app/documents/";

class EchoObject : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE QString echo(const QString &text) const { return text; }
    // A reply's text made beforehand, as the bridge would send it.
    Q_INVOKABLE QString listing() const { return m_listing; }
    void setListing(const QString &text) { m_listing = text; }

private:
    QString m_listing;
};

void setDefaultEnvironment(const char *name, const QByteArray &value)
{
    if (qEnvironmentVariableIsEmpty(name))
        qputenv(name, value);
}

struct Measurement
{
    QList<double> times;  // each round trip, ms (the page clock ticks in 0.1 ms steps)
    double totalMs = 0;   // the measured runs end to end, for a finer mean
    double meanMs() const { return times.isEmpty() ? -1 : totalMs / times.size(); }
    double bestMs() const { return times.isEmpty() ? -1 : *std::min_element(times.cbegin(), times.cend()); }
};

// Runs `step` (a function returning a promise) `count` times one after the other in the page,
// after `warmUp` unmeasured calls, and adds each call's latency and the run's total.
bool measureBlock(QWebEnginePage *page, const QString &step, int warmUp, int count, Measurement &into)
{
    pagebench::evaluate(page, QStringLiteral(
        "window.__bench = null;"
        "(async function () {"
        "  var step = %1; var times = []; var start = 0;"
        "  for (var i = 0; i < %2 + %3; ++i) {"
        "    if (i === %2) start = performance.now();"
        "    var t0 = performance.now(); await step(); var t1 = performance.now();"
        "    if (i >= %2) times.push(t1 - t0);"
        "  }"
        "  window.__bench = {times: times, total: performance.now() - start};"
        "})(); true").arg(step).arg(warmUp).arg(count));
    return pagebench::waitUntil([&] {
        const QVariant value = pagebench::evaluate(page, QStringLiteral("window.__bench"));
        if (value.typeId() != QMetaType::QVariantMap)
            return false;
        const QVariantMap map = value.toMap();
        for (const QVariant &t : map.value(QStringLiteral("times")).toList())
            into.times << t.toDouble();
        into.totalMs += map.value(QStringLiteral("total")).toDouble();
        return true;
    }, 120000);
}

double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    const int index = std::min<int>(values.size() - 1, int(p * values.size()));
    return values.at(index);
}

bool loadPage(QWebEnginePage *page)
{
    bool done = false, ok = false;
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [&](bool success) { done = true; ok = success; },
                     Qt::SingleShotConnection);
    page->load(QUrl(QString::fromLatin1(kPageUrl)));
    pagebench::waitUntil([&] { return done; }, 20000);
    return ok;
}

}  // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir data;
    if (!data.isValid())
        return 1;
    qputenv("XDG_DATA_HOME", data.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", data.filePath(QStringLiteral("cache")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", data.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
    setDefaultEnvironment("QT_QPA_PLATFORM", "offscreen");
    setDefaultEnvironment("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    if (geteuid() == 0)
        setDefaultEnvironment("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvent"));
    QCoreApplication::setApplicationName(QStringLiteral("Orvane Sign Bench"));

    StandinServer service;
    if (!service.listen(8000)) {
        std::fprintf(stderr, "bench_bridge: cannot listen on 127.0.0.1:8000: %s\n", qPrintable(service.errorString()));
        return 1;
    }

    AppState appState;
    SignUrlPolicy policy;
    DesktopBridge bridge(&appState, nullptr, &policy);
    WebView2Widget widget(&policy, &appState, &bridge);
    widget.resize(800, 600);
    widget.show();
    if (!pagebench::waitUntil([&] { return widget.isReady(); }, 20000) || !loadPage(widget.page())
        || pagebench::evaluate(widget.page(), QStringLiteral("typeof window.orvaneSign")).toString() != QLatin1String("object")) {
        std::fprintf(stderr, "bench_bridge: the bridge page did not load\n");
        return 1;
    }
    // The reference: the same request text echoed through a bare web channel object.
    QWebEngineProfile echoProfile;
    QWebEnginePage echoPage(&echoProfile);
    QWebChannel channel;
    EchoObject echo;
    channel.registerObject(QStringLiteral("echo"), &echo);
    echoPage.setWebChannel(&channel, QWebEngineScript::MainWorld);
    QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    channelScript.open(QIODevice::ReadOnly);
    QWebEngineScript script;
    script.setSourceCode(QString::fromUtf8(channelScript.readAll())
                         + QStringLiteral("\nnew QWebChannel(qt.webChannelTransport, function (c) { window.__echo = c.objects.echo; });"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    echoPage.scripts().insert(script);
    // Shown like the bridge's page, so both get the same scheduling from the engine.
    QWebEngineView echoView;
    echoView.setPage(&echoPage);
    echoView.resize(800, 600);
    echoView.show();
    if (!loadPage(&echoPage) || !pagebench::waitUntil([&] { return pagebench::evaluate(&echoPage, QStringLiteral("!!window.__echo")).toBool(); }, 10000)) {
        std::fprintf(stderr, "bench_bridge: the echo page did not load\n");
        return 1;
    }
    // A cheap method, answered on the GUI thread straight away (its promise rejects), against
    // the same request text echoed by a bare channel object. Blocks of both alternate, so a
    // busy machine weighs on both alike.
    const QString bridgeStep = QStringLiteral("function () { return orvaneSign.getTheme().catch(function () {}); }");
    const QString echoStep = QStringLiteral(
        "function () { var text = JSON.stringify({orvaneSignBridge: true, id: 'orvane-' + Date.now().toString(36) + '-' +"
        " Math.random().toString(36).slice(2), method: 'sign:getTheme', args: [], href: location.href});"
        " return new Promise(function (resolve) { window.__echo.echo(text, resolve); }); }");
    Measurement bridgeRun;
    Measurement echoRun;
    for (int done = 0; done < kRoundTrips; done += kBlock) {
        const int warmUp = done == 0 ? kWarmUp : 0;
        if (!measureBlock(widget.page(), bridgeStep, warmUp, kBlock, bridgeRun)
            || !measureBlock(&echoPage, echoStep, warmUp, kBlock, echoRun)) {
            std::fprintf(stderr, "bench_bridge: a measured run did not finish\n");
            return 1;
        }
    }

    const QList<double> &bridgeTimes = bridgeRun.times;
    const QList<double> &echoTimes = echoRun.times;
    if (bridgeTimes.size() != kRoundTrips || echoTimes.size() != kRoundTrips) {
        std::fprintf(stderr, "bench_bridge: measurement incomplete\n");
        return 1;
    }
    const double bridgeP50 = percentile(bridgeTimes, 0.50);
    const double echoP50 = percentile(echoTimes, 0.50);
    std::printf("round_trips: %d\n", kRoundTrips);
    std::printf("bridge_p50_ms: %.3f\n", bridgeP50);
    std::printf("bridge_p99_ms: %.3f\n", percentile(bridgeTimes, 0.99));
    std::printf("webchannel_echo_p50_ms: %.3f\n", echoP50);
    std::printf("webchannel_echo_p99_ms: %.3f\n", percentile(echoTimes, 0.99));
    std::printf("bridge_mean_ms: %.3f\n", bridgeRun.meanMs());
    std::printf("webchannel_echo_mean_ms: %.3f\n", echoRun.meanMs());
    std::printf("bridge_vs_webchannel_echo_p50_ratio: %.2f\n", echoP50 > 0 ? bridgeP50 / echoP50 : -1.0);
    std::printf("bridge_vs_webchannel_echo_mean_ratio: %.2f\n", echoRun.meanMs() > 0 ? bridgeRun.meanMs() / echoRun.meanMs() : -1.0);

    // The listing. The store's own listing and the reply's text made from it (best of three
    // each, on this thread, as the bridge runs them) and the page's fetch of that finished text
    // are what any bridge must spend; the rest is the bridge's own. The catalogue is filled only
    // now, so that nothing the page does with it weighs on the round trips above; the bridge's
    // store reads the same file.
    LocalStore reader(&appState);
    bench::fillCatalogue(reader, kListedDocuments);
    double storeListMs = 1e9;
    QJsonArray documents;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        documents = reader.listDocuments(QJsonObject());
        storeListMs = std::min(storeListMs, timer.nsecsElapsed() / 1e6);
    }
    double replyTextMs = 1e9;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        echo.setListing(QString::fromUtf8(QJsonDocument(QJsonObject{
            {QStringLiteral("orvaneSignBridgeResult"), true}, {QStringLiteral("id"), QStringLiteral("orvane-bench")},
            {QStringLiteral("result"), QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("value"), documents}}}})
                                                      .toJson(QJsonDocument::Compact)));
        replyTextMs = std::min(replyTextMs, timer.nsecsElapsed() / 1e6);
    }
    const QString bridgeListStep = QStringLiteral(
        "function () { return orvaneSign.listDocuments({}).then(function (documents) {"
        " if (documents.length !== %1) throw new Error('listed ' + documents.length); }); }").arg(kListedDocuments);
    const QString echoListStep = QStringLiteral(
        "function () { return new Promise(function (resolve) { window.__echo.listing(function (text) {"
        " resolve(JSON.parse(text).result.value.length); }); }); }");
    Measurement bridgeList;
    Measurement echoList;
    for (int round = 0; round < kListingRounds; ++round) {
        const int warmUp = round == 0 ? 1 : 0;
        if (!measureBlock(widget.page(), bridgeListStep, warmUp, 1, bridgeList)
            || !measureBlock(&echoPage, echoListStep, warmUp, 1, echoList)) {
            std::fprintf(stderr, "bench_bridge: a listing run did not finish\n");
            return 1;
        }
    }
    const double floorMs = storeListMs + replyTextMs + echoList.bestMs();
    std::printf("listing_documents: %lld\n", static_cast<long long>(documents.size()));
    std::printf("listing_reply_mib: %.1f\n", echo.listing().toUtf8().size() / 1048576.0);
    std::printf("store_list_ms: %.1f\n", storeListMs);
    std::printf("reply_text_ms: %.1f\n", replyTextMs);
    std::printf("listing_text_over_webchannel_ms: %.1f\n", echoList.bestMs());
    std::printf("bridge_listing_ms: %.1f\n", bridgeList.bestMs());
    std::printf("bridge_listing_vs_store_text_and_webchannel_ratio: %.2f\n", floorMs > 0 ? bridgeList.bestMs() / floorMs : -1.0);
    return 0;
}

#include "bench_bridge.moc"
