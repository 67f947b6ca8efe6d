// bench_mirror: a 200 MiB artifact mirrored from the stand-in service (its own process,
// 127.0.0.1:8000) into a local root: downloaded, hashed while it streams to disk, written,
// recorded and acknowledged. The reference is what the same work costs with the plain tools
// run one after the other: curl writing the file, then openssl hashing it. Also the peak
// resident set of this process during the mirror: the artifact never sits in memory.
#include "api/signapiclient.h"
#include "documents/artifactmirror.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "store/localstore.h"

#include "../standinbench.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdio>

using namespace standinbench;

namespace {

constexpr qint64 kBytes = qint64(200) * 1024 * 1024;
constexpr int kRuns = 3;
const char kCode[] = "BENCH-MIRROR-CODE";

double millisecondsOf(const std::function<void()> &work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return clock.nsecsElapsed() / 1e6;
}

double opensslMs(const QString &file)
{
    return millisecondsOf([&] {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), file});
        if (!openssl.waitForFinished(kTimeoutMs) || openssl.exitCode() != 0)
            throw std::runtime_error("openssl failed");
    });
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    isolateAndUseStandin(home.path());
    QCoreApplication app(argc, argv);

    QProcess standin;
    if (!startStandin(standin, QStringLiteral(ORVANE_STANDIN_PATH), QString::fromLatin1(kCode))) {
        std::fprintf(stderr, "bench_mirror: the stand-in could not listen on 127.0.0.1:8000\n");
        return 1;
    }
    int exitCode = 0;
    try {
        SignUrlPolicy policy;
        AppState state;
        {
            SignApiClient anonymous(&state, &policy);
            state.applyActivation(
                anonymous.postJson(QStringLiteral("/installs/activate"),
                                   QJsonObject{{QStringLiteral("activation_code"), QString::fromLatin1(kCode)}}, 10000),
                home.path() + QStringLiteral("/root"));
        }
        // The header file is built from the device secret and id that activation stored, so it
        // must be written after applyActivation. curl reads it through -H @file.
        const QString headerFile =
            writeCurlHeaders(home.path() + QStringLiteral("/curl-headers"), state.deviceSecret(), state.deviceId());

        std::vector<double> reference, mirrored;
        long peakAboveBaselineKib = 0;
        for (int run = 0; run < kRuns; ++run) {
            const QJsonObject document =
                QJsonDocument::fromJson(control(QStringLiteral("/__standin/documents"),
                                                QJsonObject{{QStringLiteral("size"), double(kBytes)},
                                                            {QStringLiteral("file_name"), QStringLiteral("big.pdf")}}))
                    .object()
                    .value(QStringLiteral("document"))
                    .toObject();
            const QJsonObject version = document.value(QStringLiteral("latest_version")).toObject();
            const QString url = version.value(QStringLiteral("download_url")).toString();

            const QString curlFile = home.path() + QStringLiteral("/curl-%1.pdf").arg(run);
            // The reference is the sum of the two tools run one after the other, curl's time plus
            // openssl's, never overlapped.
            reference.push_back(curlMs({QStringLiteral("-sS"), QStringLiteral("-o"), curlFile, QStringLiteral("-H"),
                                        QLatin1Char('@') + headerFile, url}) +
                                opensslMs(curlFile));
            // Removing each copy keeps disk use from growing by 200 MiB per run.
            QFile::remove(curlFile);

            // Store, client and mirror are new in every run, so no run reuses the previous run's
            // objects.
            LocalStore store(&state);
            SignApiClient client(&state, &policy);
            ArtifactMirror mirror(&store, &client);
            // The baseline is read before sampling starts. For example, a baseline of 80,000 KiB
            // and a sampled peak of 95,000 KiB give 15,000 KiB, printed as 14.6 MiB.
            const long baseline = statusKib("VmRSS:");
            RssSampler sampler;
            sampler.start();
            QJsonObject result;
            mirrored.push_back(millisecondsOf([&] {
                result = mirror.mirrorArtifact(QJsonObject{
                    {QStringLiteral("artifactId"), version.value(QStringLiteral("id"))},
                    {QStringLiteral("documentId"), document.value(QStringLiteral("id"))},
                    {QStringLiteral("downloadUrl"), url},
                    {QStringLiteral("expectedSha256"), version.value(QStringLiteral("file_hash"))},
                    {QStringLiteral("relativePath"), QStringLiteral("Pasirasyta/big-%1.pdf").arg(run)}});
            }));
            // Only the largest rise over all runs is kept.
            peakAboveBaselineKib = std::max(peakAboveBaselineKib, sampler.stop() - baseline);
            // Any status other than ACKNOWLEDGED counts as an unfinished mirror and ends the
            // benchmark with exit code 1.
            if (result.value(QStringLiteral("status")).toString() != QLatin1String("ACKNOWLEDGED"))
                throw std::runtime_error("the mirror did not finish");
            QFile::remove(result.value(QStringLiteral("path")).toString());
            control(QStringLiteral("/__standin/reset"), QJsonObject());
        }
        std::printf("artifact_bytes: %lld\n", static_cast<long long>(kBytes));
        std::printf("curl_plus_openssl_ms: %.1f\n", best(reference));
        std::printf("mirror_ms: %.1f\n", best(mirrored));
        // The ratio divides the best mirror time by the best reference time, not run by run.
        std::printf("mirror_vs_curl_plus_openssl_ratio: %.2f\n", best(mirrored) / best(reference));
        std::printf("mirror_peak_rss_above_baseline_mib: %.1f\n", peakAboveBaselineKib / 1024.0);
        // VmHWM is this process's high-water mark over its whole life, including activation, not
        // just the mirror.
        std::printf("process_peak_rss_mib: %.1f\n", statusKib("VmHWM:") / 1024.0);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_mirror: %s\n", error.what());
        exitCode = 1;
    }
    standin.terminate();
    standin.waitForFinished(3000);
    return exitCode;
}
