// bench_update: the updater's two heavy steps on a 512 MiB installer.
//   - SHA-512 through UpdateManager::hashDownloadedInstaller against `openssl dgst -sha512` on
//     the same file (best of three each, page cache warm for both);
//   - a whole update (check, download, SHA-512, signature) from the stand-in in its own
//     process: the peak resident set of this process while downloading, and the download time
//     against curl fetching the same URL.
#include "standinbench.h"

#include "update/updatemanager.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Requested installer size: 512·1024·1024 − 64·1024 = 536,805,376 bytes, which prints as
// installer_mib 511.9.
constexpr qint64 kInstallerBytes = qint64(512) * 1024 * 1024 - 64 * 1024;

// Each figure is flushed at once, so a reader of the pipe still gets the earlier figures when a
// later step returns 1.
void figure(const char *name, double value, int decimals = 1)
{
    std::printf("%s: %.*f\n", name, decimals, value);
    std::fflush(stdout);
}

// Wall time of one call in milliseconds. nsecsElapsed keeps the fraction, so 1,234,567 ns gives
// 1.234567.
double msOf(const std::function<void()> &work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return clock.nsecsElapsed() / 1e6;
}

}  // namespace

int main(int argc, char *argv[])
{
    // The temporary home and cache variables are set before the QCoreApplication and UpdateManager
    // exist, so everything created later sees only the temporary folders.
    QTemporaryDir home;
    standinbench::isolateAndUseStandin(home.path());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    QCoreApplication app(argc, argv);

    QProcess standin;
    // Port 0 lets the server pick a free port. The server reports that port at the end of its
    // first output line.
    standin.start(QStringLiteral(ORVANE_STANDIN_PATH),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--update-dir"), home.filePath(QStringLiteral("feed"))});
    if (!standin.waitForReadyRead(60000)) {
        std::fprintf(stderr, "bench_update: the stand-in did not start\n");
        return 1;
    }
    const QByteArray first = standin.readLine().trimmed();
    const QString origin = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(first.mid(first.lastIndexOf(':') + 1));
    // Asks the server to publish a valid installer of kInstallerBytes. Its reply supplies the
    // published flag, the version for the file name and the base64 sha512 that is checked below.
    const QJsonObject published = QJsonDocument::fromJson(standinbench::control(QStringLiteral("/__standin/update"),
                                                               QJsonObject{{QStringLiteral("variant"), QStringLiteral("valid")},
                                                                           {QStringLiteral("size"), double(kInstallerBytes)}},
                                                               origin))
                                      .object();
    if (!published.value(QLatin1String("published")).toBool()) {
        std::fprintf(stderr, "bench_update: no installer was published\n");
        return 1;
    }
    // The size read from disk, not kInstallerBytes, drives the throughput figures.
    const QString installer = QDir(home.filePath(QStringLiteral("feed/published")))
                                  .filePath(QStringLiteral("OrvaneSignNextSetup-%1.exe").arg(published.value(QLatin1String("version")).toString()));
    const qint64 size = QFileInfo(installer).size();
    figure("installer_mib", size / 1048576.0);

    // SHA-512: ours and openssl's over the same file.
    std::vector<double> ours;
    std::vector<double> reference;
    QByteArray digest;
    // Ours and openssl alternate within each run. Only the last run's digest is kept for the
    // check.
    for (int run = 0; run < 3; ++run) {
        ours.push_back(msOf([&] { digest = UpdateManager::hashDownloadedInstaller(installer); }));
        reference.push_back(msOf([&] {
            QProcess openssl;
            openssl.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha512"), installer});
            // openssl's output is neither read nor checked. Its time includes starting the
            // process.
            openssl.waitForFinished(standinbench::kTimeoutMs);
        }));
    }
    // A digest that differs from the published base64 fails the benchmark, so a fast but wrong
    // hash can never produce figures.
    if (digest.toBase64() != published.value(QLatin1String("sha512")).toString().toLatin1()) {
        std::fprintf(stderr, "bench_update: the digest differs from the stand-in's\n");
        return 1;
    }
    figure("sha512_ms", standinbench::best(ours));
    figure("openssl_dgst_sha512_ms", standinbench::best(reference));
    // Throughput comes from the best run. For example, 536,805,376 bytes in 1,000 ms gives 0.4999
    // GiB/s, printed as 0.50.
    figure("sha512_gib_per_s", size / 1073741824.0 / (standinbench::best(ours) / 1000.0), 2);
    figure("sha512_vs_openssl_ratio", standinbench::best(ours) / standinbench::best(reference), 2);

    // A whole update through the stand-in's feed.
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED", "1");
    // The feed URL and test root are placed in the environment before the UpdateManager below is
    // constructed.
    qputenv("ORVANE_SIGN_UPDATE_FEED_URL", (origin + QStringLiteral("/downloads/sign/desktop/win/next/stable/latest.json")).toUtf8());
    qputenv("ORVANE_SIGN_UPDATE_TEST_ROOT", home.filePath(QStringLiteral("feed/ca/root.pem")).toUtf8());
    // curl fetches the installer file from the same origin once. Its copy is deleted straight away
    // and only its time is kept.
    const double curl = standinbench::curlMs({QStringLiteral("-sS"), QStringLiteral("-o"), home.filePath(QStringLiteral("curl.exe")),
                                              origin + QStringLiteral("/downloads/sign/desktop/win/next/stable/") + QFileInfo(installer).fileName()});
    QFile::remove(home.filePath(QStringLiteral("curl.exe")));

    UpdateManager manager(nullptr);
    QEventLoop loop;
    QElapsedTimer clock;
    double downloadMs = 0;
    double verifyMs = 0;
    standinbench::RssSampler sampler;
    long peakKib = 0;
    // VmRSS is read before the update starts, so download_rss_growth_mb is the peak minus this
    // baseline.
    const long baselineKib = standinbench::statusKib("VmRSS:");
    // The status sequence drives the timing. "available" starts the clock and sampler and queues
    // startUpdate, so the update runs after this emission returns. The first "verifying" records
    // the download time and peak RSS, then restarts the clock. Any state other than checking,
    // downloading or verifying ends the loop with the verify time.
    QObject::connect(&manager, &UpdateManager::statusChanged, &loop, [&](const QJsonObject &status) {
        const QString state = status.value(QLatin1String("state")).toString();
        if (state == QLatin1String("available")) {
            clock.start();
            sampler.start();
            QMetaObject::invokeMethod(&manager, &UpdateManager::startUpdate, Qt::QueuedConnection);
        } else if (state == QLatin1String("verifying") && downloadMs == 0) {
            downloadMs = clock.nsecsElapsed() / 1e6;
            peakKib = sampler.stop();
            clock.restart();
        } else if (state != QLatin1String("downloading") && state != QLatin1String("checking")
                   && state != QLatin1String("verifying")) {
            verifyMs = clock.nsecsElapsed() / 1e6;
            loop.quit();
        }
    });
    // Deferred to the event loop, so the first statusChanged arrives while loop.exec() is already
    // running.
    QTimer::singleShot(0, &manager, [&] { manager.checkForUpdates(true); });
    loop.exec();
    if (manager.state() != QLatin1String("ready")) {
        std::fprintf(stderr, "bench_update: ended in %s: %s\n", qPrintable(manager.state()), qPrintable(manager.message()));
        return 1;
    }
    figure("download_ms", downloadMs);
    figure("curl_download_ms", curl);
    figure("download_vs_curl_ratio", downloadMs / curl, 2);
    figure("verify_sha512_and_signature_ms", verifyMs);
    figure("rss_before_download_mb", baselineKib / 1024.0);
    figure("download_peak_rss_mb", peakKib / 1024.0);
    figure("download_rss_growth_mb", (peakKib - baselineKib) / 1024.0);
    // For example, a peak of 61,440 KiB is 60 MiB, which gives a ratio of 0.75.
    figure("download_peak_rss_vs_80mb_goal_ratio", peakKib / 1024.0 / 80.0, 2);

    // The server runs in its own process and is stopped only after every figure has been printed.
    standin.kill();
    standin.waitForFinished(5000);
    return 0;
}
