// bench_startup: the app started cold (a new process over a freshly activated data folder,
// nothing of the browser's on disk yet), offscreen, until its workspace page (the stand-in's
// web application) has loaded; and the memory of the app and all its browser processes with
// that workspace loaded and settled. Both against the same for a bare QWebEngineView alone in a
// program, loading the same page, measured in the same run; runs alternate, medians shown.
//   start_to_workspace_shown_ms        process start to the workspace's page loaded
//   bare_view_start_to_shown_ms        the same for the bare view
//   start_vs_bare_view_ratio
//   memory_pss_mb                      PSS of the app and every process below it, summed
//   memory_pss_<kind>_mb               the same per process kind (app, renderer, zygote, ...)
//   bare_view_memory_pss_mb, bare_view_memory_pss_<kind>_mb
//   memory_vs_bare_view_ratio
// The in-process stand-in answers on 127.0.0.1:8000 (the only local origin the app trusts).
// Nothing outside a temporary folder is touched: HOME and the XDG folders point into it.
#include "processmemory.h"
#include "startupchild.h"

#include "../pagebench.h"
#include "standinactivation.h"
#include "standinserver.h"
#include "webenginetesting.h"

#include "bridge/previewschemehandler.h"
#include "shell/applicationidentity.h"
#include "state/appstate.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

using namespace startupbench;

constexpr int kRuns = 3;
constexpr int kShownWithinMs = 60000;
// After the page has loaded, its first bridge calls, the folder's first reconcile and the
// engine's own start-up work end before the memory is read.
constexpr int kSettleMs = 3000;
const char kPageUrl[] = "http://127.0.0.1:8000/sign/app/documents/";

struct Run
{
    double shownMs = -1;
    QList<ProcessMemory> memory;
};

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
}

// Points HOME and the XDG folders at `folder`, for this process and the programs it starts.
void useDataFolder(const QString &folder)
{
    qputenv("HOME", folder.toUtf8());
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        qputenv(name, (folder + QLatin1Char('/') + QString::fromLatin1(name)).toUtf8());
}

// Starts this program again with `arguments`, waits until it says "shown", lets it settle,
// reads its memory and ends it.
Run measure(const QStringList &arguments, const QString &rootKind)
{
    Run run;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    child.start(QCoreApplication::applicationFilePath(), arguments);
    QByteArray said;
    const bool shown = pagebench::waitUntil([&] {
        said += child.readAllStandardOutput();
        return said.contains("shown") || child.state() == QProcess::NotRunning;
    }, kShownWithinMs, 1);
    const double ms = clock.nsecsElapsed() / 1e6;
    if (shown && said.contains("shown\n")) {
        run.shownMs = ms;
        pagebench::waitUntil([] { return false; }, kSettleMs, 100);
        run.memory = processTreeMemory(child.processId(), rootKind);
    } else {
        std::fprintf(stderr, "bench_startup: %s did not show its page: %s\n", qPrintable(arguments.value(0)),
                     said.constData());
    }
    child.terminate();
    if (!child.waitForFinished(10000)) {
        child.kill();
        child.waitForFinished(5000);
    }
    return run;
}

// The memory per process kind, the kinds in a fixed order.
QMap<QString, double> byKind(const QList<ProcessMemory> &processes)
{
    QMap<QString, double> kinds;
    for (const ProcessMemory &process : processes)
        kinds[process.kind] += process.pssMb;
    return kinds;
}

// The run whose total memory is the median one.
const Run &medianMemoryRun(const QList<Run> &runs)
{
    QList<const Run *> sorted;
    for (const Run &run : runs)
        sorted.append(&run);
    std::sort(sorted.begin(), sorted.end(),
              [](const Run *a, const Run *b) { return totalPssMb(a->memory) < totalPssMb(b->memory); });
    return *sorted.at(sorted.size() / 2);
}

void printMemory(const char *prefix, const Run &run)
{
    std::printf("%smemory_pss_mb: %.1f\n", prefix, totalPssMb(run.memory));
    const QMap<QString, double> kinds = byKind(run.memory);
    for (auto kind = kinds.begin(); kind != kinds.end(); ++kind) {
        const int count = int(std::count_if(run.memory.begin(), run.memory.end(),
                                            [&](const ProcessMemory &p) { return p.kind == kind.key(); }));
        std::printf("%smemory_pss_%s_mb: %.1f (%d process%s)\n", prefix, qPrintable(QString(kind.key()).replace('-', '_')),
                    kind.value(), count, count == 1 ? "" : "es");
    }
}

int measureAll(const QTemporaryDir &dir)
{
    StandinServer service;
    if (!WebEngineTesting::listenOnServicePort(service)) {
        std::fprintf(stderr, "bench_startup: cannot listen on 127.0.0.1:8000: %s\n", qPrintable(service.errorString()));
        return 1;
    }
    const QJsonObject activation = activateWithStandin(service, QStringLiteral("ORV-BENCH-START"));
    if (!activation.value(QLatin1String("ok")).toBool()) {
        std::fprintf(stderr, "bench_startup: the stand-in did not activate the device\n");
        return 1;
    }
    QList<Run> appRuns;
    QList<Run> bareRuns;
    for (int i = 0; i < kRuns; ++i) {
        // Each start is a first one: a device activated just now, nothing of the browser's on disk.
        const QString appFolder = dir.filePath(QStringLiteral("app-%1").arg(i));
        useDataFolder(appFolder);
        AppState(nullptr).applyActivation(activation, appFolder + QStringLiteral("/Dokumentai"));
        appRuns.append(measure({QString::fromLatin1(kAppSwitch)}, QStringLiteral("app")));
        useDataFolder(dir.filePath(QStringLiteral("bare-%1").arg(i)));
        bareRuns.append(measure({QString::fromLatin1(kBareViewSwitch), QString::fromLatin1(kPageUrl)},
                                QStringLiteral("bare-view")));
        if (appRuns.last().shownMs < 0 || bareRuns.last().shownMs < 0)
            return 1;
    }
    QList<double> appMs;
    QList<double> bareMs;
    for (int i = 0; i < kRuns; ++i) {
        appMs.append(appRuns.at(i).shownMs);
        bareMs.append(bareRuns.at(i).shownMs);
    }
    std::printf("runs: %d\n", kRuns);
    std::printf("start_to_workspace_shown_ms: %.1f\n", median(appMs));
    std::printf("bare_view_start_to_shown_ms: %.1f\n", median(bareMs));
    std::printf("start_vs_bare_view_ratio: %.2f\n", median(appMs) / median(bareMs));
    const Run &app = medianMemoryRun(appRuns);
    const Run &bare = medianMemoryRun(bareRuns);
    printMemory("", app);
    printMemory("bare_view_", bare);
    std::printf("memory_vs_bare_view_ratio: %.2f\n", totalPssMb(app.memory) / totalPssMb(bare.memory));
    return 0;
}

void setDefaultEnvironment(const char *name, const QByteArray &value)
{
    if (qEnvironmentVariableIsEmpty(name))
        qputenv(name, value);
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc >= 2 && std::strcmp(argv[1], startupbench::kAppSwitch) == 0)
        return startupbench::runAppSide(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], startupbench::kBareViewSwitch) == 0)
        return startupbench::runBareViewSide(argc, argv, QUrl(QString::fromLocal8Bit(argv[2])));

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
    setDefaultEnvironment("QT_QPA_PLATFORM", "offscreen");
    if (geteuid() == 0)
        setDefaultEnvironment("QTWEBENGINE_DISABLE_SANDBOX", "1");
    PreviewSchemeHandler::registerScheme();
    QApplication application(argc, argv);
    applyApplicationIdentity();
    return measureAll(dir);
}
