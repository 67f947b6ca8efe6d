// Preparing previews against the in-process stand-in: where the file comes from (a local
// artifact or a download), how it is named (long names fit and keep their extension), the
// Office export and its cache by path or by content (real LibreOffice, runs counted), the
// preview URLs and served copies, the four kinds of result, every failure code (refused types
// included), and the whole-run time limits of the export and the host probe.
#include "preview/nativepreviewhost.h"
#include "preview/officeexporter.h"
#include "preview/previewfiles.h"
#include "preview/previewpreparer.h"

#include "activateddevice.h"
#include "minimaloffice.h"
#include "minimalpdf.h"
#include "standinactivation.h"
#include "standinserver.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

using Mode = PreviewPreparer::Mode;

// The preview host built with the project, found through the build-folder macro. init hands it to
// NativePreviewHost.
QString hostProgram() { return QStringLiteral(ORVANE_BINARY_DIR "/preview-host/orvane-sign-preview-host"); }

bool writeFile(const QString &path, const QByteArray &content)
{
    // Parent folders are made first so that a path in a new folder works. If that fails, the open
    // below fails too.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // True only when the file opened and every byte was written. Truncate drops any longer old
    // content.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool writeScript(const QString &path, const QByteArray &body)
{
    // Owner read, write and execute, so the exporter or the host can start the file as a program.
    return writeFile(path, "#!/bin/sh\n" + body)
        && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

int lineCount(const QString &path)
{
    QFile file(path);
    // One line per newline character. A missing file gives 0, the count before any run.
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

}  // namespace

// init gives every test a fresh device and an empty previews folder, and cleanup puts back what
// the rows changed.
class TestPreviewPreparer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void storedNames_data();
    void storedNames();
    void results_data();
    void results();
    void localArtifactIsShownWithoutDownload();
    void officeExportIsCachedUntilTheSourceChanges();
    void serviceOfficeDocumentIsExportedOnce();
    void failures_data();
    void failures();
    void exportRunningOutOfTimeIsKilledWithItsChildren();
    void probeRunningOutOfTime();

private:
    QString serviceDocument(const QString &fileName, const QByteArray &content);
    QJsonObject prepare(const QJsonObject &request, Mode mode);
    QString localFile(const QString &relativePath, const QByteArray &content);
    int downloadsLogged() const;
    // Files directly in the previews folder: the downloads still kept there.
    static QStringList storedDownloads();
    // The real soffice behind a wrapper that counts its runs in the returned file.
    QString countSofficeRuns();

    StandinServer m_service;
    // The activation answer, got once for the class. Each test builds a new device from it.
    QJsonObject m_activation;
    std::unique_ptr<ActivatedDevice> m_device;
    // Holds the fake programs and run counters outside the previews folder, so that folder can be
    // cleared between tests without touching them.
    QTemporaryDir m_scratch;
    // PATH as it was when the test object was made. cleanup restores it because the no-office row
    // replaces it.
    const QByteArray m_path = qgetenv("PATH");
};

void TestPreviewPreparer::initTestCase()
{
    // Tries port 8000 every 200 ms for up to 30 s. The base URL set in main names that port, so no
    // other port will do.
    QDeadlineTimer deadline(30000);
    while (!m_service.listen(8000)) {
        QVERIFY(!deadline.hasExpired());
        QTest::qWait(200);
    }
    m_activation = activateWithStandin(m_service, QStringLiteral("PREVIEW-1"));
    QVERIFY(m_activation.value("ok").toBool());
}

void TestPreviewPreparer::init()
{
    // A fresh device per test; assigning it destroys the previous one.
    m_device = std::make_unique<ActivatedDevice>(m_activation);
    // removeRecursively only removes a folder. A row may leave a plain file at the folder's path,
    // which QFile::remove then deletes.
    QDir(PreviewFiles::previewsFolder()).removeRecursively();
    QFile::remove(PreviewFiles::previewsFolder());
    // Faults and the request log start empty, so download counts begin at zero.
    m_service.clearFaults();
    m_service.clearRequestLog();
    NativePreviewHost::setProgramForTesting(hostProgram());
    // With no override set, the exporter has to find the real soffice itself.
    qunsetenv("ORVANE_SIGN_SOFFICE");
}

void TestPreviewPreparer::cleanup()
{
    // Undoes what init and the rows changed: the host program, the soffice override, PATH and the
    // previews folder.
    NativePreviewHost::setProgramForTesting(QString());
    qunsetenv("ORVANE_SIGN_SOFFICE");
    qputenv("PATH", m_path);
    QDir(PreviewFiles::previewsFolder()).removeRecursively();
    QFile::remove(PreviewFiles::previewsFolder());
    m_device.reset();
}

QString TestPreviewPreparer::serviceDocument(const QString &fileName, const QByteArray &content)
{
    const QJsonObject document = m_service.createDocument(fileName, fileName, content);
    return document.value("latest_version").toObject().value("download_url").toString();
}

QJsonObject TestPreviewPreparer::prepare(const QJsonObject &request, Mode mode)
{
    // A new preparer for every call, over the test's store and client. One call can therefore
    // affect the next only through the files it leaves.
    PreviewPreparer preparer(&m_device->store, &m_device->client);
    QJsonObject result;
    // When preparation fails, `result` is never assigned and an empty object is returned; the
    // failure text is logged for the failing check.
    const QString failure = failureOf([&] { result = preparer.prepare(request, mode); });
    if (!failure.isEmpty())
        qWarning("preparation failed: %s", qPrintable(failure));
    return result;
}

QString TestPreviewPreparer::localFile(const QString &relativePath, const QByteArray &content)
{
    // Placed under the store's local root, where local artifacts are kept. Returns an empty path
    // if the write fails.
    const QString path = QDir(m_device->store.localRoot()).filePath(relativePath);
    return writeFile(path, content) ? path : QString();
}

int TestPreviewPreparer::downloadsLogged() const
{
    int count = 0;
    for (const QJsonValue &entry : m_service.requestLog())
        count += entry.toObject().value("path").toString().endsWith(QLatin1String("/download/")) ? 1 : 0;
    return count;
}

QStringList TestPreviewPreparer::storedDownloads()
{
    // Files only, hidden ones included, and not recursive, so the contents of the cache and served
    // subfolders are not counted.
    QStringList files = QDir(PreviewFiles::previewsFolder()).entryList(QDir::Files | QDir::Hidden);
    // Files some rows put in the way of a folder are no downloads.
    files.removeAll(QStringLiteral("cache"));
    files.removeAll(QStringLiteral("served"));
    return files;
}

QString TestPreviewPreparer::countSofficeRuns()
{
    // A new UUID names each counter file, so runs from earlier tests never add to it.
    const QString runs = m_scratch.filePath(QStringLiteral("soffice-runs-%1").arg(QUuid::createUuid().toString(QUuid::Id128)));
    const QString wrapper = runs + QStringLiteral(".sh");
    // The wrapper appends one run line, then execs the real soffice with the same arguments. exec
    // puts soffice in the shell's place, in the same process.
    if (!writeScript(wrapper, "echo run >> '" + QFile::encodeName(runs) + "'\nexec '"
                                  + QFile::encodeName(OfficeExporter::officeProgram()) + "' \"$@\"\n"))
        return QString();
    // Points the exporter at the wrapper; init and cleanup unset it again.
    qputenv("ORVANE_SIGN_SOFFICE", QFile::encodeName(wrapper));
    return runs;
}

void TestPreviewPreparer::storedNames_data()
{
    QTest::addColumn<QString>("requestName");
    QTest::addColumn<QString>("disposition");   // stand-in's answer; empty: the document's own name
    QTest::addColumn<QString>("storedEnding");
    QTest::addColumn<QString>("displayName");

    QTest::newRow("no name anywhere") << QString() << QStringLiteral("none") << QStringLiteral("_orvane-sign-preview.pdf")
                                      << QStringLiteral("orvane-sign-preview.pdf");
    // An empty disposition lets the download carry the document's own name, Aktas.pdf.
    QTest::newRow("name from the download") << QString() << QString() << QStringLiteral("_Aktas.pdf")
                                            << QStringLiteral("Aktas.pdf");
    // The stored name loses the leading space and the trailing dot and space, and the colon
    // becomes an underscore. The display name comes back exactly as asked.
    QTest::newRow("colon and trailing dot") << QStringLiteral(" Sutartis: galutinė. ") << QString()
                                            << QStringLiteral("_Sutartis_ galutinė")
                                            << QStringLiteral(" Sutartis: galutinė. ");
    // Only dots and spaces are left to clean, so the file is stored under the fallback name, with
    // no extension.
    QTest::newRow("nothing left after cleaning") << QStringLiteral(" ... ") << QString()
                                                 << QStringLiteral("_Orvane_dokumentas") << QStringLiteral(" ... ");
    // 23 bytes of prefix leave 232 for the name: 114 two-byte letters and the extension.
    const QString longName = QString(300, QChar(0x017E)) + QStringLiteral(".pdf");
    // The 23 bytes are 13 digits, an underscore, 8 hex digits and an underscore. Of the 232 left,
    // .pdf takes 4, and the other 228 hold 114 letters of two bytes each. The display name keeps
    // all 300.
    QTest::newRow("a long name fits and keeps its extension")
        << longName << QString() << QLatin1Char('_') + QString(114, QChar(0x017E)) + QStringLiteral(".pdf") << longName;
}

void TestPreviewPreparer::storedNames()
{
    QFETCH(QString, requestName);
    QFETCH(QString, disposition);
    QFETCH(QString, storedEnding);
    QFETCH(QString, displayName);
    QString url = serviceDocument(QStringLiteral("Aktas.pdf"), minimalPdf(QStringLiteral("Aktas")));
    if (!disposition.isEmpty())
        url += QStringLiteral("?standin_disposition=") + disposition;
    QJsonObject request{{"downloadUrl", url}};
    if (!requestName.isEmpty())
        request.insert("filename", requestName);

    const QJsonObject result = prepare(request, Mode::OpenExternally);
    const QFileInfo stored(result.value("path").toString());
    // The download is stored directly in the previews folder, not in a subfolder.
    QCOMPARE(stored.absolutePath(), QFileInfo(PreviewFiles::previewsFolder()).absoluteFilePath());
    // 13 digits, an underscore and 8 hex digits, then the row's ending up to the end. The ending
    // is escaped so that dots and colons match literally.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{13}_[0-9a-f]{8}") + QRegularExpression::escape(storedEnding) + "$")
                 .match(stored.fileName()).hasMatch(),
             qPrintable(stored.fileName()));
    QCOMPARE(result.value("filename").toString(), displayName);
    QVERIFY(stored.size() > 0);
}

void TestPreviewPreparer::results_data()
{
    // The mode is kept in the table as an int and turned back into a Mode for the call.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("servedFromHost");
    QTest::addColumn<QString>("renderer");
    QTest::addColumn<QString>("preparedFlag");
    QTest::addColumn<bool>("stored");

    QTest::newRow("render: the PDF as it is, on the preview host")
        << int(Mode::Render) << true << QStringLiteral("qt-webview2-file") << QString() << true;
    QTest::newRow("warm: a PDF has nothing to warm, nothing is downloaded")
        << int(Mode::Warm) << false << QStringLiteral("qt-webview2-file") << QString() << false;
    QTest::newRow("open: left to the GUI thread") << int(Mode::OpenExternally) << false
                                                  << QStringLiteral("qt-webview2-file")
                                                  << QStringLiteral("preparedDefaultOpen") << true;
    QTest::newRow("native: probed, left to the GUI thread")
        << int(Mode::NativePreview) << false << QStringLiteral("windows-preview-handler-qt")
        << QStringLiteral("preparedNativePreview") << true;
}

void TestPreviewPreparer::results()
{
    QFETCH(int, mode);
    QFETCH(bool, servedFromHost);
    QFETCH(QString, renderer);
    QFETCH(QString, preparedFlag);
    QFETCH(bool, stored);
    const QByteArray pdf = minimalPdf(QStringLiteral("Rodinys"));
    const QString url = serviceDocument(QStringLiteral("Rodinys.pdf"), pdf);
    // The log is cleared after the document was made, so only downloads by prepare are counted.
    m_service.clearRequestLog();

    const QJsonObject result = prepare(QJsonObject{{"downloadUrl", url}, {"filename", "Rodinys.pdf"}}, Mode(mode));
    const QString path = result.value("path").toString();
    // One download for each row that keeps a file, none for warm.
    QCOMPARE(downloadsLogged(), stored ? 1 : 0);
    QCOMPARE(storedDownloads().size(), stored ? 1 : 0);
    if (stored) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), pdf);
    } else {
        QCOMPARE(path, QString());
    }
    QCOMPARE(result.value("renderer").toString(), renderer);
    // A PDF is shown as it is, so it is never converted and never cached.
    QCOMPARE(result.value("converted").toBool(), false);
    QCOMPARE(result.value("cached").toBool(), false);
    QCOMPARE(result.value("filename").toString(), QStringLiteral("Rodinys.pdf"));
    if (servedFromHost) {
        // The URL is the preview origin followed by the stored file's name.
        const QUrl expected(QStringLiteral("https://previews.orvane-sign.invalid/") + QFileInfo(path).fileName());
        QCOMPARE(QUrl(result.value("previewUrl").toString()), expected);
    } else if (mode == int(Mode::Warm)) {
        // Warm still carries a previewUrl key, but its value is empty.
        QVERIFY(result.contains("previewUrl"));
        QCOMPARE(result.value("previewUrl").toString(), QString());
    } else {
        QVERIFY(!result.contains("previewUrl"));
    }
    // Each flag is true only in its own row. Rows with an empty flag expect both to be false.
    for (const char *flag : {"preparedDefaultOpen", "preparedNativePreview"})
        QCOMPARE(result.value(QLatin1String(flag)).toBool(), preparedFlag == QLatin1String(flag));
}

void TestPreviewPreparer::localArtifactIsShownWithoutDownload()
{
    const QString path = localFile(QStringLiteral("Pasirasyta/Aktas.pdf"), minimalPdf(QStringLiteral("Aktas")));
    // The artifact ver-local-1 is recorded at a path outside the previews folder.
    m_device->store.recordArtifact(ArtifactRecord::at(QStringLiteral("ver-local-1"), path, QStringLiteral("signed")));
    m_service.clearRequestLog();

    // The request carries both the artifact ID and a URL; the file on disk is used and the URL is
    // never downloaded.
    const QJsonObject result = prepare(
        QJsonObject{{"localArtifactId", "ver-local-1"}, {"downloadUrl", "/sign/app/documents/x/download/"}}, Mode::Render);
    // The canonical path has links and relative parts resolved.
    QCOMPARE(result.value("path").toString(), QFileInfo(path).canonicalFilePath());
    QCOMPARE(result.value("filename").toString(), QStringLiteral("Aktas.pdf"));
    QCOMPARE(downloadsLogged(), 0);

    // Outside the previews folder: served from a copy named by 24 hex digits and a dash.
    const QUrl previewUrl(result.value("previewUrl").toString());
    QCOMPARE(previewUrl.host(), QStringLiteral("previews.orvane-sign.invalid"));
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^/served/([0-9a-f]{24})-Aktas\\.pdf$")).match(previewUrl.path());
    QVERIFY2(match.hasMatch(), qPrintable(previewUrl.path()));
    // The URL path appended to the previews folder finds the copy, so /served/ is the served
    // folder inside it.
    QFile copy(PreviewFiles::previewsFolder() + previewUrl.path());
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), minimalPdf(QStringLiteral("Aktas")));
    // The same file again: the same copy, no second one.
    const QJsonObject again = prepare(QJsonObject{{"localArtifactId", "ver-local-1"}}, Mode::Render);
    QCOMPARE(again.value("previewUrl").toString(), result.value("previewUrl").toString());
    // Exactly one copy in the served folder: the second call reused the first copy.
    QCOMPARE(QDir(PreviewFiles::servedFolder()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

void TestPreviewPreparer::officeExportIsCachedUntilTheSourceChanges()
{
    if (OfficeExporter::officeProgram().isEmpty())
        QSKIP("LibreOffice is not installed (scripts/install-deps.sh installs it)");
    const QString runs = countSofficeRuns();
    QVERIFY(!runs.isEmpty());

    // The upper-case extension is still taken as a Word document, and the result is named
    // Sutartis.pdf.
    const QString source = localFile(QStringLiteral("Sutartis.DOCX"), minimalDocx({QStringLiteral("Sutartis"),
                                                                                  QStringLiteral("Antra eilutė")}));
    m_device->store.recordArtifact(ArtifactRecord::at(QStringLiteral("ver-docx"), source, QStringLiteral("source")));
    const QJsonObject request{{"localArtifactId", "ver-docx"}};

    const QJsonObject first = prepare(request, Mode::Render);
    QCOMPARE(first.value("renderer").toString(), QStringLiteral("msoffice-com-pdf-qt"));
    QCOMPARE(first.value("converted").toBool(), true);
    QCOMPARE(first.value("cached").toBool(), false);
    QCOMPARE(first.value("filename").toString(), QStringLiteral("Sutartis.pdf"));
    const QString pdf = first.value("path").toString();
    // Exports are stored in the cache folder under 64 hex digits and .pdf.
    QVERIFY(QRegularExpression(QStringLiteral("/previews/cache/[0-9a-f]{64}\\.pdf$")).match(pdf).hasMatch());
    QFile exported(pdf);
    QVERIFY(exported.open(QIODevice::ReadOnly));
    // The first five bytes must be the PDF header.
    QVERIFY(exported.read(5) == "%PDF-");
    // The preview URL serves the cached file by its own name under /cache/.
    QCOMPARE(QUrl(first.value("previewUrl").toString()).path(),
             QStringLiteral("/cache/") + QFileInfo(pdf).fileName());

    const QJsonObject second = prepare(request, Mode::Render);
    QCOMPARE(second.value("cached").toBool(), true);
    QCOMPARE(second.value("renderer").toString(), QStringLiteral("msoffice-com-pdf-qt-cached"));
    QCOMPARE(second.value("path").toString(), pdf);
    // Still one soffice run: the second request was answered from the cache.
    QCOMPARE(lineCount(runs), 1);

    // A new modification time is a new source: exported again, under another key.
    QFile touched(source);
    QVERIFY(touched.open(QIODevice::ReadWrite));
    // The source must be open for its time to be set. Ten seconds forward is enough to change the
    // key.
    QVERIFY(touched.setFileTime(touched.fileTime(QFileDevice::FileModificationTime).addSecs(10),
                                QFileDevice::FileModificationTime));
    touched.close();
    const QJsonObject third = prepare(request, Mode::Render);
    QCOMPARE(third.value("cached").toBool(), false);
    QVERIFY(third.value("path").toString() != pdf);
    // A second run, for the changed source.
    QCOMPARE(lineCount(runs), 2);
}

// Every render and warm of a service document downloads it anew; its export is keyed by the
// bytes, so the same document is exported once, and no download is kept beside the export.
void TestPreviewPreparer::serviceOfficeDocumentIsExportedOnce()
{
    if (OfficeExporter::officeProgram().isEmpty())
        QSKIP("LibreOffice is not installed (scripts/install-deps.sh installs it)");
    const QString runs = countSofficeRuns();
    QVERIFY(!runs.isEmpty());
    const QJsonObject request{
        {"downloadUrl", serviceDocument(QStringLiteral("Projektas.docx"), minimalDocx({QStringLiteral("Projektas")}))},
        {"filename", "Projektas.docx"}};
    m_service.clearRequestLog();

    // Warm exports the document but gives no preview URL.
    const QJsonObject warmed = prepare(request, Mode::Warm);
    QCOMPARE(warmed.value("converted").toBool(), true);
    QCOMPARE(warmed.value("cached").toBool(), false);
    QCOMPARE(warmed.value("previewUrl").toString(), QString());
    for (int render = 0; render < 2; ++render) {
        const QJsonObject rendered = prepare(request, Mode::Render);
        // Each render downloads the document again, yet finds the export the warm left behind.
        QCOMPARE(rendered.value("cached").toBool(), true);
        QCOMPARE(rendered.value("renderer").toString(), QStringLiteral("msoffice-com-pdf-qt-cached"));
        QCOMPARE(rendered.value("path").toString(), warmed.value("path").toString());
        QCOMPARE(rendered.value("filename").toString(), QStringLiteral("Projektas.pdf"));
    }
    // Three downloads: the warm and the two renders.
    QCOMPARE(downloadsLogged(), 3);
    QCOMPARE(lineCount(runs), 1);
    // No downloaded copy is kept in the previews folder once the export exists.
    QCOMPARE(storedDownloads(), QStringList());
}

void TestPreviewPreparer::failures_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("expected");   // the whole failure text; "*" stands for any text

    // The request has a file name but nothing to download.
    QTest::newRow("no download URL") << "no-url" << int(Mode::Render)
                                     << "ORVANE_SIGN_PREVIEW_DOWNLOAD_URL_REQUIRED: Preview download URL is required.";
    QTest::newRow("artifact not on disk, no URL") << "missing-artifact" << int(Mode::Render)
                                                  << "ORVANE_SIGN_PREVIEW_DOWNLOAD_URL_REQUIRED: Preview download URL is required.";
    QTest::newRow("the service's own error") << "missing-document" << int(Mode::Render) << "ORVANE_SIGN_DOWNLOAD_FAILED_404*";
    QTest::newRow("previews folder cannot be made") << "previews-blocked" << int(Mode::Render)
                                                    << "ORVANE_SIGN_PREVIEW_WRITE_FAILED: *";
    QTest::newRow("served copy cannot be made: no file URL the frame would refuse")
        << "served-blocked" << int(Mode::Render) << "ORVANE_SIGN_PREVIEW_WRITE_FAILED: Cannot create the folder *";
    // Every preview shares one origin: nothing that could run script there gets a URL.
    QTest::newRow("a web page") << "page:Puslapis.html" << int(Mode::Render)
                                << "ORVANE_SIGN_PREVIEW_TYPE_UNSUPPORTED: No preview for files of type .html.";
    QTest::newRow("a drawing that may hold script") << "page:Brezinys.svg" << int(Mode::Render)
                                                    << "ORVANE_SIGN_PREVIEW_TYPE_UNSUPPORTED: No preview for files of type .svg.";
    // The content is HTML, so the type is judged by the bytes, not the name. The star covers the
    // part of the name before .pdf.
    QTest::newRow("a web page named .pdf") << "page:Aktas.pdf" << int(Mode::Render)
                                           << "ORVANE_SIGN_PREVIEW_TYPE_UNSUPPORTED: The file *.pdf is not a PDF document.";
    QTest::newRow("an archive") << "page:Rinkinys.zip" << int(Mode::Render)
                                << "ORVANE_SIGN_PREVIEW_TYPE_UNSUPPORTED: No preview for files of type .zip.";
    QTest::newRow("no extension") << "page:Dokumentas" << int(Mode::Render)
                                  << "ORVANE_SIGN_PREVIEW_TYPE_UNSUPPORTED: No preview for files of type (no extension).";
    QTest::newRow("export refuses bytes of another kind") << "html-named-docx" << int(Mode::Render)
                                                          << "ORVANE_SIGN_OFFICE_PDF_EXPORT_FAILED: *is not a Word document (.docx).";
    // A file sits where the cache folder belongs, so the export has no folder to write to.
    QTest::newRow("export folder cannot be made") << "cache-blocked" << int(Mode::Render)
                                                  << "ORVANE_SIGN_OFFICE_PDF_EXPORT_SCRIPT_FAILED: *";
    // The fake soffice's stderr becomes the failure text.
    QTest::newRow("export fails: its error output") << "export-fails" << int(Mode::Render)
                                                    << "ORVANE_SIGN_OFFICE_PDF_EXPORT_FAILED: Error: source file could not be loaded";
    QTest::newRow("no LibreOffice installed") << "no-office" << int(Mode::Render)
                                              << "ORVANE_SIGN_OFFICE_PDF_EXPORT_FAILED: LibreOffice (soffice) was not found: "
                                                 "install LibreOffice Writer, Calc and Impress to preview Word, Excel and "
                                                 "PowerPoint documents.";
    QTest::newRow("export succeeds without output") << "export-silent" << int(Mode::Render)
                                                    << "ORVANE_SIGN_OFFICE_PDF_EXPORT_FAILED: LibreOffice did not create PDF output.";
    // NativePreview mode with a host path that does not exist.
    QTest::newRow("no preview host") << "no-host" << int(Mode::NativePreview)
                                     << "ORVANE_SIGN_NATIVE_PREVIEW_HOST_NOT_FOUND: Orvane Sign Windows preview host was not found.";
    // NativePreview mode on the DOCX artifact, which the host reports it cannot show.
    QTest::newRow("host cannot show the file") << "unsupported" << int(Mode::NativePreview)
                                               << "ORVANE_SIGN_NATIVE_PREVIEW_HANDLER_UNAVAILABLE: No preview for files of type *";
}

void TestPreviewPreparer::failures()
{
    QFETCH(QString, situation);
    QFETCH(int, mode);
    QFETCH(QString, expected);
    // The default request, a service PDF, serves the rows that do not replace it.
    QJsonObject request{{"downloadUrl", serviceDocument(QStringLiteral("Aktas.pdf"), minimalPdf(QStringLiteral("A")))}};
    const QString docx = localFile(QStringLiteral("Projektas.docx"), minimalDocx({QStringLiteral("Projektas")}));
    // A DOCX artifact is recorded in every row; the rows that need it use docxRequest.
    m_device->store.recordArtifact(ArtifactRecord::at(QStringLiteral("ver-docx"), docx, QStringLiteral("source")));
    const QJsonObject docxRequest{{"localArtifactId", "ver-docx"}};

    if (situation == QLatin1String("no-url")) {
        request = QJsonObject{{"filename", "a.pdf"}};
    } else if (situation == QLatin1String("missing-artifact")) {
        // Recorded at a path that does not exist, and the request has no URL to fall back on.
        m_device->store.recordArtifact(ArtifactRecord::at(QStringLiteral("ver-gone"), docx + ".gone"));
        request = QJsonObject{{"localArtifactId", "ver-gone"}};
    } else if (situation == QLatin1String("missing-document")) {
        request = QJsonObject{{"downloadUrl", "/sign/app/documents/no-such-document/download/"}};
    } else if (situation == QLatin1String("previews-blocked")) {
        // A file where the previews folder belongs, so the folder cannot be made.
        QVERIFY(writeFile(PreviewFiles::previewsFolder(), "not a folder"));
    } else if (situation == QLatin1String("served-blocked")) {
        // A file blocks the served folder. A local PDF outside the previews folder needs a served
        // copy, which then cannot be made.
        QVERIFY(writeFile(PreviewFiles::servedFolder(), "not a folder"));
        const QString pdf = localFile(QStringLiteral("Aktas.pdf"), minimalPdf(QStringLiteral("Aktas")));
        m_device->store.recordArtifact(ArtifactRecord::at(QStringLiteral("ver-pdf"), pdf));
        request = QJsonObject{{"localArtifactId", "ver-pdf"}};
    } else if (situation.startsWith(QLatin1String("page:"))) {
        // The name after the page: prefix.
        const QString name = situation.mid(5);
        // The same HTML with a script is served under each name.
        request = QJsonObject{{"downloadUrl", serviceDocument(name, "<html><script>fetch('/outside/')</script></html>")},
                              {"filename", name}};
    } else if (situation == QLatin1String("html-named-docx")) {
        // HTML bytes under a .docx name, so the export's content check has to refuse them.
        request = QJsonObject{{"downloadUrl", serviceDocument(QStringLiteral("Sutartis.docx"), "<html><img src=x></html>")},
                              {"filename", "Sutartis.docx"}};
    } else if (situation == QLatin1String("cache-blocked")) {
        QVERIFY(writeFile(PreviewFiles::cacheFolder(), "not a folder"));
        request = docxRequest;
    } else if (situation == QLatin1String("export-fails") || situation == QLatin1String("export-silent")) {
        const QString fake = m_scratch.filePath(situation);
        // One script fails with a line on stderr; the other exits 0 without writing anything.
        QVERIFY(writeScript(fake, situation == QLatin1String("export-fails")
                                      ? "echo 'Error: source file could not be loaded' >&2\nexit 1\n"
                                      : "exit 0\n"));
        qputenv("ORVANE_SIGN_SOFFICE", QFile::encodeName(fake));
        request = docxRequest;
    } else if (situation == QLatin1String("no-office")) {
        // A PATH without soffice on it, as on a computer where the recommended packages were left out.
        qputenv("PATH", QFile::encodeName(m_scratch.filePath(QStringLiteral("empty-path"))));
        request = docxRequest;
    } else if (situation == QLatin1String("no-host")) {
        // A host path under the scratch folder that is never created.
        NativePreviewHost::setProgramForTesting(m_scratch.filePath(QStringLiteral("no-such-host")));
    } else if (situation == QLatin1String("unsupported")) {
        request = docxRequest;
    }

    PreviewPreparer preparer(&m_device->store, &m_device->client);
    // The preparer's result is dropped; only the failure text is checked.
    const QString failure = failureOf([&] { preparer.prepare(request, Mode(mode)); });
    if (expected.contains(QLatin1Char('*'))) {
        // Each star splits the text, each part is escaped and the parts are joined by .* with both
        // ends anchored. For example, ORVANE_SIGN_DOWNLOAD_FAILED_404* becomes
        // ^ORVANE_SIGN_DOWNLOAD_FAILED_404.*$, and the dot option lets a star span line breaks.
        QStringList parts = expected.split(QLatin1Char('*'));
        for (QString &part : parts)
            part = QRegularExpression::escape(part);
        QVERIFY2(QRegularExpression(QLatin1Char('^') + parts.join(QStringLiteral(".*")) + QLatin1Char('$'),
                                    QRegularExpression::DotMatchesEverythingOption)
                     .match(failure)
                     .hasMatch(),
                 qPrintable(failure));
    } else {
        QCOMPARE(failure, expected);
    }
    // Nothing half-written, and no download of a failed preview, is left in the previews folder.
    QCOMPARE(storedDownloads(), QStringList());
}

void TestPreviewPreparer::exportRunningOutOfTimeIsKilledWithItsChildren()
{
    // Like soffice: the program starts a worker of its own and waits for it.
    const QString childPid = m_scratch.filePath(QStringLiteral("child.pid"));
    const QString fake = m_scratch.filePath(QStringLiteral("soffice-hangs"));
    // Starts a 300 s sleep in the background, writes the sleep's pid ($!) to a file and waits on
    // it.
    QVERIFY(writeScript(fake, "sleep 300 &\necho $! > '" + QFile::encodeName(childPid) + "'\nwait\n"));
    qputenv("ORVANE_SIGN_SOFFICE", QFile::encodeName(fake));
    const QString source = localFile(QStringLiteral("Lentele.xlsx"), minimalXlsx({{QStringLiteral("a")}}));
    const QString target = PreviewFiles::cacheFolder() + QStringLiteral("/hang.pdf");

    QElapsedTimer clock;
    clock.start();
    // 1500 ms is passed as the time limit for the whole run.
    const OfficeExporter::Result result = OfficeExporter::exportToPdf(source, target, QStringLiteral("excel"), 1500);
    QVERIFY(!result.ok);
    QCOMPARE(result.message, QStringLiteral("LibreOffice did not finish within 1500 ms."));
    // One limit for the whole run; what is left is the kill.
    QVERIFY2(clock.elapsed() < 1500 + 3000, qPrintable(QString::number(clock.elapsed())));
    // A run that timed out leaves no target behind.
    QVERIFY(!QFileInfo::exists(target));
    QFile pidFile(childPid);
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const pid_t child = pid_t(pidFile.readAll().trimmed().toInt());
    QVERIFY(child > 0);
    // Polls for up to 5 s until the background sleep can no longer be signalled, showing that the
    // kill reached past the script to its child.
    QTRY_VERIFY_WITH_TIMEOUT(::kill(child, 0) != 0, 5000);
}

void TestPreviewPreparer::probeRunningOutOfTime()
{
    // A host that hangs in a program of its own: the probe ends both.
    const QString childPid = m_scratch.filePath(QStringLiteral("host-child.pid"));
    const QString fake = m_scratch.filePath(QStringLiteral("host-hangs"));
    // The same hanging shape as the fake soffice, now as the preview host.
    QVERIFY(writeScript(fake, "sleep 300 &\necho $! > '" + QFile::encodeName(childPid) + "'\nwait\n"));
    NativePreviewHost::setProgramForTesting(fake);
    const QString pdf = localFile(QStringLiteral("Aktas.pdf"), minimalPdf(QStringLiteral("Aktas")));
    QElapsedTimer clock;
    clock.start();
    // Probes the host with a local PDF and a 1500 ms limit.
    const QString failure = failureOf([&] { PreviewPreparer::probeNativeHost(pdf, 1500); });
    QCOMPARE(failure, QStringLiteral("ORVANE_SIGN_NATIVE_PREVIEW_HANDLER_UNAVAILABLE: The preview host did not answer "
                                     "within 1500 ms."));
    // As with the export, one limit for the whole probe plus time for the kill.
    QVERIFY2(clock.elapsed() < 1500 + 3000, qPrintable(QString::number(clock.elapsed())));
    QFile pidFile(childPid);
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const pid_t child = pid_t(pidFile.readAll().trimmed().toInt());
    QVERIFY(child > 0);
    // The host's own child must be gone too, not just the host.
    QTRY_VERIFY_WITH_TIMEOUT(::kill(child, 0) != 0, 5000);
}

int main(int argc, char *argv[])
{
    // Both variables are set before the application and the test object exist, so every device
    // made in init sees them. The base URL names the port that initTestCase listens on.
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
    QCoreApplication app(argc, argv);
    TestPreviewPreparer test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_previewpreparer.moc"
