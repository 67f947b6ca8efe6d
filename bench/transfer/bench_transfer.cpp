// bench_transfer: a 50 MiB download and a 50 MiB upload through SignApiClient against the
// stand-in service (its own process, 127.0.0.1:8000), each compared with curl moving the same
// bytes in the same run, plus the upload's peak memory above the process baseline.
// Runs in a private temporary HOME so the device file it activates never touches the user's.
#include "api/signapiclient.h"
#include "sha2digest.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"

#include "../standinbench.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace standinbench;

// 50 × 1024 × 1024 = 52,428,800 bytes, for each transfer and for the first-touch figure.
constexpr qint64 kBytes = qint64(50) * 1024 * 1024;
// Every figure printed is the fastest of these seven runs.
constexpr int kRuns = 7;
// Given to the service when it starts and sent back in the activation request.
const char kCode[] = "BENCH-TRANSFER-CODE";

// Times allocating a buffer of `bytes` and writing every byte, the least any client pays when it
// hands back a body in memory; reading the middle byte keeps the buffer's use visible.
double firstTouchMs(qint64 bytes)
{
    QElapsedTimer clock;
    clock.start();
    QByteArray fresh(bytes, Qt::Uninitialized);
    fresh.fill('x');
    const double elapsed = clock.nsecsElapsed() / 1e6;
    return fresh.at(bytes / 2) == 'x' ? elapsed : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // HOME and the service's address are set before the application object exists.
    isolateAndUseStandin(home.path());
    QCoreApplication app(argc, argv);

    QProcess standin;
    // Retries for up to about a minute if an earlier run still holds port 8000.
    const bool listening = startStandin(standin, QStringLiteral(ORVANE_STANDIN_PATH), QString::fromLatin1(kCode));
    if (!listening) {
        std::fprintf(stderr, "bench_transfer: the stand-in could not listen on 127.0.0.1:8000\n");
        return 1;
    }
    int exitCode = 0;
    try {
        SignUrlPolicy policy;
        AppState state;
        {
            // A client for the activation only, torn down at the block's end; the client below is
            // built from the activated state.
            SignApiClient anonymous(&state, &policy);
            const QJsonObject activation =
                anonymous.postJson(QStringLiteral("/installs/activate"),
                                   QJsonObject{{QStringLiteral("activation_code"), QString::fromLatin1(kCode)}}, 10000);
            // Stores the device's identity and secret, which the client and the curl header file
            // use from here on.
            state.applyActivation(activation, home.path() + QStringLiteral("/root"));
        }
        SignApiClient client(&state, &policy);

        // Test data: one 50 MiB file, curl's credential headers in a private file (never on a command line).
        const QString filePath = home.path() + QStringLiteral("/payload.bin");
        {
            QFile file(filePath);
            if (!file.open(QIODevice::WriteOnly))
                throw std::runtime_error("cannot write the payload");
            // The payload is deterministic: byte i of block b is (b × 131 + i × 7) & 0xff, so
            // block 1's byte 2 is 145. Fifty 1 MiB blocks fill kBytes exactly.
            QByteArray block(1024 * 1024, Qt::Uninitialized);
            for (qint64 written = 0; written < kBytes; written += block.size()) {
                for (int i = 0; i < block.size(); ++i)
                    block[i] = char((written / block.size() * 131 + i * 7) & 0xff);
                file.write(block);
            }
        }
        std::string sha;
        // The SHA-256 is computed once and sent with every upload, curl's and the client's alike.
        orvane::Sha2Digest::hexOfFile(orvane::Sha2Algorithm::Sha256, filePath.toStdString(), &sha);
        const QString headerFile =
            writeCurlHeaders(home.path() + QStringLiteral("/curl-headers"), state.deviceSecret(), state.deviceId());

        // Upload first, so the peak measured is the upload's and not a download buffer's.
        std::vector<double> curlUpload, clientUpload;
        long peakAboveBaselineKib = 0;
        const QString uploadUrl = client.apiUrl(QStringLiteral("/documents/uploads")).toString();
        // Each run uploads with curl first, then with the client, so both sides see the same
        // conditions in turn.
        for (int run = 0; run < kRuns; ++run) {
            curlUpload.push_back(
                curlMs({QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-H"),
                        QLatin1Char('@') + headerFile, QStringLiteral("-F"), QStringLiteral("file=@") + filePath,
                        QStringLiteral("-F"), QStringLiteral("sha256=") + QString::fromStdString(sha), uploadUrl}));
            // The service's state is reset before and after each client upload, so every upload
            // starts from the same state.
            control(QStringLiteral("/__standin/reset"), QJsonObject());
            // The baseline is read just before the client's upload, so the figure leaves out what
            // the process already holds.
            const long baseline = statusKib("VmRSS:");
            RssSampler sampler;
            sampler.start();
            QElapsedTimer clock;
            clock.start();
            const QJsonObject answer = client.uploadDocument(filePath, QStringLiteral("payload.bin"),
                                                             QString::fromStdString(sha), QJsonObject(), kTimeoutMs);
            clientUpload.push_back(clock.nsecsElapsed() / 1e6);
            // stop() returns the highest sample or the final reading; the largest excess over all
            // runs is kept.
            peakAboveBaselineKib = std::max(peakAboveBaselineKib, sampler.stop() - baseline);
            if (!answer.value(QStringLiteral("document")).isObject())
                throw std::runtime_error("upload answered without a document");
            control(QStringLiteral("/__standin/reset"), QJsonObject());
        }

        // Asks the service to make a 50 MiB document; its download URL lies three objects deep,
        // and any missing level yields an empty string.
        const QJsonObject made =
            QJsonDocument::fromJson(control(QStringLiteral("/__standin/documents"),
                                            QJsonObject{{QStringLiteral("size"), double(kBytes)},
                                                        {QStringLiteral("file_name"), QStringLiteral("big.pdf")}}))
                .object();
        const QString downloadUrl = made.value(QStringLiteral("document"))
                                        .toObject()
                                        .value(QStringLiteral("latest_version"))
                                        .toObject()
                                        .value(QStringLiteral("download_url"))
                                        .toString();
        std::vector<double> curlDownload, clientDownload, firstTouch;
        long downloadPeakAboveBaselineKib = 0;
        for (int run = 0; run < kRuns; ++run) {
            curlDownload.push_back(curlMs({QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                           QStringLiteral("-H"), QLatin1Char('@') + headerFile, downloadUrl}));
            const long baseline = statusKib("VmRSS:");
            RssSampler sampler;
            sampler.start();
            QElapsedTimer clock;
            clock.start();
            // download returns the whole body in one array, which is why its peak memory is
            // expected near 50 MiB.
            const QByteArray bytes = client.download(downloadUrl, kTimeoutMs);
            clientDownload.push_back(clock.nsecsElapsed() / 1e6);
            downloadPeakAboveBaselineKib = std::max(downloadPeakAboveBaselineKib, sampler.stop() - baseline);
            // A short body means the timing did not cover the full transfer, so the run fails.
            if (bytes.size() != kBytes)
                throw std::runtime_error("download came short");
            // One first-touch timing per run, best taken like the others.
            firstTouch.push_back(firstTouchMs(kBytes));
        }

        std::printf("transfer_bytes: %lld\n", static_cast<long long>(kBytes));
        std::printf("curl_download_ms: %.1f\n", best(curlDownload));
        std::printf("client_download_ms: %.1f\n", best(clientDownload));
        // Ratios divide the client's best time by curl's, so 1.00 means parity and above 1 means
        // the client is slower.
        std::printf("download_vs_curl_ratio: %.2f\n", best(clientDownload) / best(curlDownload));
        // The client returns the body in memory: allocating and first touching 50 MiB alone costs this.
        std::printf("first_touch_50mib_ms: %.1f\n", best(firstTouch));
        // Downloads are held in memory whole, so this one is expected near 50 MiB (and shows the sampler sees it).
        std::printf("download_peak_rss_above_baseline_mib: %.1f\n", downloadPeakAboveBaselineKib / 1024.0);
        std::printf("curl_upload_ms: %.1f\n", best(curlUpload));
        std::printf("client_upload_ms: %.1f\n", best(clientUpload));
        std::printf("upload_vs_curl_ratio: %.2f\n", best(clientUpload) / best(curlUpload));
        std::printf("upload_peak_rss_above_baseline_mib: %.1f\n", peakAboveBaselineKib / 1024.0);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_transfer: %s\n", error.what());
        exitCode = 1;
    }
    // Reached after an exception too, so the service's process is always ended before the program
    // returns.
    standin.terminate();
    standin.waitForFinished(3000);
    return exitCode;
}
