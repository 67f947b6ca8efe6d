// bench_preview: what a preview costs beyond the work it cannot avoid.
//  - An Office document (DOCX) exported to PDF by our preparation (LibreOffice with its own
//    profile, written into the cache) against the same soffice command run alone on the same
//    file with a fresh profile: the wrapping should add little (goal <= 1.2).
//  - The second preview of the same document (from the cache) against the first export.
//  - A 20 MiB PDF of the local catalogue shown from where it lies (no download; its served
//    copy made once) against a stat of that file: milliseconds at most.
#include "preview/officeexporter.h"
#include "preview/previewfiles.h"
#include "preview/previewpreparer.h"
#include "state/appstate.h"
#include "store/localstore.h"

#include "../import/benchsupport.h"
#include "minimaloffice.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kExportRuns = 3;
constexpr int kFastRuns = 200;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

double msOf(const std::function<void()> &work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return clock.nsecsElapsed() / 1e6;
}

double sofficeAloneMs(const QString &source, const QString &scratch)
{
    QTemporaryDir profile(scratch + QStringLiteral("/profile-XXXXXX"));
    QTemporaryDir output(scratch + QStringLiteral("/out-XXXXXX"));
    return msOf([&] {
        QProcess soffice;
        soffice.start(OfficeExporter::officeProgram(),
                      OfficeExporter::arguments(QUrl::fromLocalFile(profile.path()).toString(), output.path(), source,
                                                OfficeExporter::importFilter(source)));
        if (!soffice.waitForFinished(OfficeExporter::kTimeoutMs) || soffice.exitCode() != 0) {
            std::fprintf(stderr, "bench_preview: soffice failed\n");
            std::exit(1);
        }
    });
}

void touch(const QString &path, int seconds)
{
    QFile file(path);
    file.open(QIODevice::ReadWrite);
    file.setFileTime(QDateTime::currentDateTime().addSecs(seconds), QFileDevice::FileModificationTime);
}

}  // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    bench::isolateHome(QFile::encodeName(home.path()));
    QCoreApplication app(argc, argv);
    if (OfficeExporter::officeProgram().isEmpty()) {
        std::fprintf(stderr, "bench_preview: LibreOffice (soffice) is not installed\n");
        return 1;
    }
    const QString root = home.filePath(QStringLiteral("Dokumentai"));
    QDir().mkpath(root);
    AppState state;
    state.setLocalRoot(root);
    LocalStore store(&state);
    PreviewPreparer preparer(&store, nullptr);

    // --- Office: our export, the cache, soffice alone -----------------------------------
    const QString docx = root + QStringLiteral("/Sutartis.docx");
    {
        QStringList paragraphs;
        for (int i = 0; i < 200; ++i)
            paragraphs << QStringLiteral("%1. Šalys susitaria dėl paslaugų teikimo sąlygų ir terminų.").arg(i + 1);
        QFile file(docx);
        file.open(QIODevice::WriteOnly);
        file.write(minimalDocx(paragraphs));
    }
    store.recordArtifact(ArtifactRecord::at(QStringLiteral("bench-docx"), docx, QStringLiteral("source")));
    const QJsonObject officeRequest{{"localArtifactId", "bench-docx"}};
    std::vector<double> exports, alone, cached;
    for (int run = 0; run < kExportRuns; ++run) {
        touch(docx, run + 1);   // a new modification time: a new export
        exports.push_back(msOf([&] { preparer.prepare(officeRequest, PreviewPreparer::Mode::Render); }));
        alone.push_back(sofficeAloneMs(docx, home.path()));
    }
    for (int run = 0; run < kFastRuns; ++run)
        cached.push_back(msOf([&] {
            if (!preparer.prepare(officeRequest, PreviewPreparer::Mode::Render).value("cached").toBool())
                std::exit(1);
        }));
    const double exportMs = median(exports), aloneMs = median(alone), cachedMs = median(cached);
    std::printf("office_first_export_ms: %.1f\n", exportMs);
    std::printf("soffice_alone_ms: %.1f\n", aloneMs);
    std::printf("first_export_vs_soffice_ratio: %.3f\n", exportMs / aloneMs);
    std::printf("office_cached_preview_ms: %.3f\n", cachedMs);
    std::printf("cached_vs_first_export_ratio: %.5f\n", cachedMs / exportMs);

    // --- a 20 MiB local PDF against stat ------------------------------------------------
    const QString pdf = root + QStringLiteral("/Didelis.pdf");
    {
        QRandomGenerator random(20261213);
        bench::writeRandomFile(pdf, qint64(20) * 1024 * 1024, random);
        // A PDF header: only what is what its name says gets a preview URL.
        QFile header(pdf);
        header.open(QIODevice::ReadWrite);
        header.write("%PDF-1.7\n");
    }
    store.recordArtifact(ArtifactRecord::at(QStringLiteral("bench-pdf"), pdf, QStringLiteral("signed")));
    const QJsonObject pdfRequest{{"localArtifactId", "bench-pdf"}};
    const double firstMs = msOf([&] { preparer.prepare(pdfRequest, PreviewPreparer::Mode::Render); });
    std::vector<double> previews, stats;
    for (int run = 0; run < kFastRuns; ++run) {
        previews.push_back(msOf([&] { preparer.prepare(pdfRequest, PreviewPreparer::Mode::Render); }));
        stats.push_back(msOf([&] {
            QFileInfo info(pdf);
            if (info.size() <= 0 || !info.lastModified().isValid())
                std::exit(1);
        }));
    }
    const double previewMs = median(previews), statMs = median(stats);
    std::printf("local_pdf_20mib_first_preview_ms: %.2f\n", firstMs);
    std::printf("local_pdf_20mib_preview_ms: %.3f\n", previewMs);
    std::printf("stat_ms: %.4f\n", statMs);
    std::printf("local_pdf_preview_vs_stat_ratio: %.1f\n", previewMs / statMs);
    return 0;
}
