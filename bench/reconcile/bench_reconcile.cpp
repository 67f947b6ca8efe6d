// bench_reconcile [files] [nonormal]: a local root of `files` (default 10,000) files of 8 to 200 KiB in
// 100 folders (about 1 GB at the default), then
//   - the first reconcile against `openssl dgst -sha256` over the same files,
//   - a reconcile of the unchanged root against a plain walk that stats every file
//     (`find -printf '%s %T@'`), and the bytes the rescan read,
//   - the peak resident memory of the first reconcile, the process's memory when it starts
//     (mostly the pages of the libraries the app library links), and the difference: what the
//     reconcile itself holds,
//   - the first reconcile again with PRAGMA synchronous = NORMAL instead of SQLite's default
//     (FULL: a sync per commit), which shows what the catalogue's durability costs.
// Short runs are the best of several; the first reconcile runs once per mode. "nonormal"
// leaves out the NORMAL run. ORVANE_BENCH_PROFILE (below) serves a profiler.
#include "../import/benchsupport.h"

#include "state/appstate.h"
#include "store/localstore.h"
#include "sha2digest.h"

#include <QCoreApplication>
#include <QTemporaryDir>

namespace {

void removeCatalogue()
{
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(QDir(AppState::appStateDirectory()).filePath(QStringLiteral("local.db")) + QLatin1String(suffix));
}

double walkSeconds(const QString &root)
{
    QElapsedTimer timer;
    timer.start();
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    find.start(QStringLiteral("find"), {root, QStringLiteral("-type"), QStringLiteral("f"), QStringLiteral("-printf"),
                                        QStringLiteral("%s %T@\\n")});
    find.waitForFinished(-1);
    return timer.nsecsElapsed() / 1e9;
}

// Peak resident set of this process since the last reset, in MiB (VmHWM).
double peakRssMib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() / 1024.0;
    }
    return -1;
}

// Bytes this process caused to be written to storage (WAL, database, checkpoints).
qint64 bytesWrittenToDisk()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("write_bytes:"))
            return line.mid(12).trimmed().toLongLong();
    }
    return 0;
}

// Writing 5 to clear_refs resets VmHWM to the current resident set, so the next reading
// covers only what follows.
bool resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Times the store's whole life: closing the last connection checkpoints what is left in
// the WAL, and that work belongs to the reconcile too.
double reconcileSeconds(AppState &state, int expectedImports)
{
    QElapsedTimer timer;
    timer.start();
    QJsonObject summary;
    {
        LocalStore store(&state);
        summary = store.reconcileLocalRoot();
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    const int imported = int(summary.value(QLatin1String("imported")).toArray().size());
    if (imported != expectedImports) {
        std::fprintf(stderr, "reconcile imported %d files, expected %d\n", imported, expectedImports);
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main(int argc, char **argv)
{
    const int fileCount = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int folderCount = std::min(100, fileCount);
    QTemporaryDir temp;
    bench::isolateHome(QFile::encodeName(temp.path()));
    QCoreApplication app(argc, argv);

    AppState state;
    const QString root = temp.filePath(QStringLiteral("root"));
    QDir().mkpath(root);
    state.setLocalRoot(root);

    QRandomGenerator random(20250301);
    qint64 bytes = 0;
    const QStringList files = bench::writeRandomTree(
        root, fileCount,
        [folderCount](int i) { return QStringLiteral("aplankas-%1/dokumentas-%2.pdf").arg(i % folderCount).arg(i); },
        8 * 1024, 192 * 1024, random, bytes);
    bench::figure("files", static_cast<long long>(fileCount));
    bench::figure("folders", static_cast<long long>(folderCount));
    bench::figure("total_mib", bytes / 1048576.0, 1);

    double openssl = 1e9;
    for (int round = 0; round < 2; ++round)
        openssl = std::min(openssl, bench::opensslSeconds(files));

    // First reconcile with the store's own setting (SQLite's default synchronous).
    removeCatalogue();
    const double rssBefore = peakRssMib();
    const bool rssReset = resetPeakRss();
    const double rssAtStart = rssReset ? peakRssMib() : -1;
    const qint64 writtenBefore = bytesWrittenToDisk();
    const double firstScan = reconcileSeconds(state, fileCount);
    const qint64 firstScanWritten = bytesWrittenToDisk() - writtenBefore;
    const double peakRss = rssReset ? peakRssMib() : std::max(rssBefore, peakRssMib());

    // For a profiler: ORVANE_BENCH_PROFILE=first:N or rescan:N runs N first reconciles (each on
    // a new catalogue) or N rescans here and stops, so that a recording from now on shows that
    // one figure's work alone.
    if (const QStringList profile = qEnvironmentVariable("ORVANE_BENCH_PROFILE").split(QLatin1Char(':'));
        profile.size() == 2) {
        const bool first = profile.at(0) == QLatin1String("first");
        std::fprintf(stderr, "profiling %s\n", qPrintable(profile.join(QLatin1Char(' '))));
        for (int round = 0; round < profile.at(1).toInt(); ++round) {
            if (first)
                removeCatalogue();
            reconcileSeconds(state, first ? fileCount : 0);
        }
        return 0;
    }

    double rescan = 1e9;
    quint64 rescanBytes = 0;
    for (int round = 0; round < 5; ++round) {
        const quint64 before = orvane::Sha2Digest::fileBytesRead();
        rescan = std::min(rescan, reconcileSeconds(state, 0));
        rescanBytes += orvane::Sha2Digest::fileBytesRead() - before;
    }
    double walk = 1e9;
    for (int round = 0; round < 5; ++round)
        walk = std::min(walk, walkSeconds(root));

    // The same first reconcile without an fsync per commit: what the catalogue's durability costs.
    const bool withNormal = !(argc > 2 && qstrcmp(argv[2], "nonormal") == 0);
    double firstScanNormal = 0;
    if (withNormal) {
        removeCatalogue();
        LocalStore::setSynchronous(LocalStore::Synchronous::Normal);
        firstScanNormal = reconcileSeconds(state, fileCount);
        LocalStore::setSynchronous(LocalStore::Synchronous::Default);
    }

    bench::figure("openssl_seconds", openssl);
    bench::figure("first_scan_seconds", firstScan);
    bench::figure("first_scan_vs_openssl_ratio", firstScan / openssl, 2);
    bench::figure("walk_seconds", walk);
    bench::figure("rescan_seconds", rescan);
    bench::figure("rescan_vs_walk_ratio", rescan / walk, 2);
    bench::figure("rescan_bytes_read", static_cast<long long>(rescanBytes));
    bench::figure("rss_at_start_mb", rssAtStart, 1);
    bench::figure("peak_rss_mb", peakRss, 1);
    bench::figure("reconcile_rss_growth_mb", rssReset ? peakRss - rssAtStart : -1, 1);
    bench::figure("first_scan_disk_write_mib", firstScanWritten / 1048576.0, 1);
    if (withNormal) {
        bench::figure("first_scan_synchronous_normal_seconds", firstScanNormal);
        bench::figure("synchronous_default_vs_normal_ratio", firstScan / firstScanNormal, 2);
    }
    return 0;
}
