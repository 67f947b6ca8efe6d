// The preview host in the real browser: the service's page reads files of the previews folder
// through https://<preview host>/…, nothing outside it, and a page of another origin reads
// nothing; only inert types are served (one table by extension), and a web page or a drawing
// from the service is refused before anything is served, so nothing in it runs or reaches out;
// the page's own preview calls give URLs whose files the browser loads, with the Office export
// cached from the second call on (by content for the service's documents, whose outside
// picture is never fetched); the native window shows a PDF and a picture and reports ready.
#include "webenginetesting.h"

#include "bridge/desktopbridge.h"
#include "bridge/previewschemehandler.h"
#include "bridge/webview2widget.h"
#include "preview/nativepreviewhost.h"
#include "preview/officeexporter.h"
#include "preview/officeexportqueue.h"
#include "preview/previewfiles.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"

#include "minimaloffice.h"
#include "minimalpdf.h"
#include "pngpicture.h"
#include "standinactivation.h"
#include "standinserver.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>

using namespace WebEngineTesting;

namespace {

// Origin of the preview scheme handler; every read in these tests is this prefix plus a path, so
// "/kodas.png" asks for the file at the top of the previews folder.
const QString kHost = QStringLiteral("https://previews.orvane-sign.invalid");

// Loads an image in the page; its width, or -1 when the browser could not load it.
QString imageWidthScript(const QString &url)
{
    // The URL goes in as a JSON string literal, so quotes or backslashes in it cannot end the
    // script string early. Both branches resolve, so awaitJs gets a value whether or not the
    // picture loads, instead of waiting for its timeout.
    return QStringLiteral("new Promise(function (resolve) { var i = new Image();"
                          " i.onload = function () { resolve(i.naturalWidth); };"
                          " i.onerror = function () { resolve(-1); }; i.src = %1; })")
        .arg(DesktopBridge::jsonStringLiteral(url));
}

// Reads the URL as data; resolves to the HTTP status when a response arrives and to 'refused' when
// fetch rejects, which is how a blocked or cross-origin read without CORS shows up in the page.
QString fetchScript(const QString &url)
{
    return QStringLiteral("fetch(%1).then(function (r) { return r.status; }, function () { return 'refused'; })")
        .arg(DesktopBridge::jsonStringLiteral(url));
}

// Puts the URL into a frame and resolves once the frame has loaded (or failed to).
QString frameScript(const QString &url)
{
    // The frame is appended only after src is set; callers use the resolved value just as a point
    // to start counting handler answers, not as proof that anything was served.
    return QStringLiteral("new Promise(function (resolve) { var f = document.createElement('iframe');"
                          " f.onload = function () { resolve(true); }; f.src = %1;"
                          " document.body.appendChild(f); })")
        .arg(DesktopBridge::jsonStringLiteral(url));
}

// Writes a 12-pixel-high picture of the given width, creating missing parent folders first. Tests
// tell files apart by width alone: 16 for kodas.png, 24 for the sub-folder file, 32 for the one
// outside the folder. Returns false if saving fails.
bool writePng(const QString &path, int width)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(width, 12, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    return image.save(path, "PNG");
}

}  // namespace

// QtTest runs these private slots in declaration order against one widget, bridge and previews
// folder set up in initTestCase, so later tests rely on the pictures and links made there and on
// the service page being loaded.
class TestPreviewScheme : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void servedTypes_data();
    void servedTypes();
    void servicePageReads_data();
    void servicePageReads();
    void otherOriginReadsNothing();
    void pagesAndDrawingsAreRefused();
    void previewCallsFromThePage();
    void serviceWordDocumentWithAnOutsidePicture();
    void nativePreviewFromThePage_data();
    void nativePreviewFromThePage();
    void openWithTheDefaultApplication();

private:
    // Navigates the widget and waits up to 15 seconds for a completed navigation whose first
    // argument is true; returns false on timeout.
    bool load(const QString &url);
    // The folder the preview host serves; its path comes from PreviewFiles, not from this test's
    // temporary folder.
    QString previews() const { return PreviewFiles::previewsFolder(); }
    // Creates a document on the service and returns its latest version's download URL. The title
    // is the name without its last extension, e.g. "Su paveikslu" for "Su paveikslu.docx".
    QString serviceDownloadUrl(const QString &fileName, const QByteArray &content);
    // Requests that reached the stand-in's /outside/ addresses, which documents link to.
    QStringList outsideRequests() const;

    // Serves the sign page, activation and documents, and logs each request it gets;
    // outsideRequests reads that log.
    StandinServer m_service;
    // Second server on a port the system picks, giving pages of a different origin.
    StandinServer m_foreign;
    // Temporary folder outside the previews folder: holds the picture the links point at, the
    // files of servedTypes and the root given to activation.
    QTemporaryDir m_outside;
    // AppState, policy and bridge are parented to the test object; only the widget, created
    // without a parent, is deleted by hand.
    AppState *m_appState = nullptr;
    SignUrlPolicy *m_policy = nullptr;
    DesktopBridge *m_bridge = nullptr;
    WebView2Widget *m_widget = nullptr;
};

void TestPreviewScheme::initTestCase()
{
    // Stops the whole run with the server's error text if it cannot listen.
    QVERIFY2(listenOnServicePort(m_service), qPrintable(m_service.errorString()));
    // Port 0 lets the system choose any free port.
    QVERIFY(m_foreign.listen(0));
    // The activation answer is applied to AppState below; nothing else can run without it, hence
    // the check on "ok".
    const QJsonObject activation = activateWithStandin(m_service, QStringLiteral("SCHEME-1"));
    QVERIFY(activation.value("ok").toBool());
    m_appState = new AppState(this);
    m_appState->applyActivation(activation, m_outside.filePath(QStringLiteral("root")));
    // Built with an empty string as its first argument.
    m_policy = new SignUrlPolicy(QString(), this);
    m_bridge = new DesktopBridge(m_appState, nullptr, m_policy, this);

    // Two pictures inside the previews folder that the service page is expected to load, with
    // distinct widths.
    QVERIFY(writePng(previews() + QStringLiteral("/kodas.png"), 16));
    QVERIFY(writePng(previews() + QStringLiteral("/sub folder/ąžuolas.png"), 24));
    // Picture outside the previews folder, 32 wide; no row of servicePageReads expects width 32,
    // so any way of reaching it counts as a refusal.
    QVERIFY(writePng(m_outside.filePath(QStringLiteral("secret.png")), 32));
    // A file link and a folder link from inside the previews folder to the outside folder;
    // servicePageReads expects both to yield nothing.
    QVERIFY(QFile::link(m_outside.filePath(QStringLiteral("secret.png")), previews() + QStringLiteral("/link.png")));
    QVERIFY(QFile::link(m_outside.path(), previews() + QStringLiteral("/outside")));

    // The widget has no parent and is deleted in cleanupTestCase.
    m_widget = new WebView2Widget(m_policy, m_appState, m_bridge);
    m_widget->resize(900, 700);
    m_widget->show();
    // Navigation is started only after the widget reports ready.
    QVERIFY(waitFor([&] { return m_widget->isReady(); }));
    // Every later test runs script inside this page, so the run stops if it does not load.
    QVERIFY(load(kServicePage));
}

void TestPreviewScheme::cleanupTestCase()
{
    // Resetting the pointer keeps a second cleanup from deleting it twice.
    delete m_widget;
    m_widget = nullptr;
}

bool TestPreviewScheme::load(const QString &url)
{
    // The spy exists before navigateTo, so a completion emitted during that call is still
    // recorded.
    QSignalSpy completed(m_widget, &WebView2Widget::navigationCompleted);
    m_widget->navigateTo(QUrl(url));
    // Only the latest completion counts, so an earlier failed one does not end the wait.
    return waitFor([&] { return !completed.isEmpty() && completed.last().value(0).toBool(); }, 15000);
}

QString TestPreviewScheme::serviceDownloadUrl(const QString &fileName, const QByteArray &content)
{
    // Title, file name and content go to the service; the URL is read from latest_version of its
    // JSON reply.
    return m_service.createDocument(QFileInfo(fileName).completeBaseName(), fileName, content)
        .value("latest_version").toObject().value("download_url").toString();
}

QStringList TestPreviewScheme::outsideRequests() const
{
    // Filters the service's request log by path prefix; tests clear the log first, so an empty
    // list means nothing previewed made the service fetch a linked resource.
    QStringList paths;
    for (const QJsonValue &entry : m_service.requestLog()) {
        const QString path = entry.toObject().value("path").toString();
        if (path.startsWith(QLatin1String("/outside/")))
            paths << path;
    }
    return paths;
}

void TestPreviewScheme::servedTypes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    // An empty QByteArray marks a file for which contentTypeFor must return nothing, meaning the
    // handler refuses it.
    QTest::addColumn<QByteArray>("type");   // empty: refused

    // Markup whose script would send a request if it were ever run as a page.
    const QByteArray page("<html><body><script>fetch('/outside/')</script></body></html>");
    QTest::newRow(".pdf") << "a.pdf" << minimalPdf(QStringLiteral("a")) << QByteArray("application/pdf");
    QTest::newRow(".PDF") << "B.PDF" << minimalPdf(QStringLiteral("b")) << QByteArray("application/pdf");
    // Only leading bytes plus filler are given; the row still expects the picture type, so a
    // complete image is not needed for the check.
    QTest::newRow(".png") << "a.png" << QByteArray("\x89PNG\r\n\x1a\n....") << QByteArray("image/png");
    QTest::newRow(".jpg") << "a.jpg" << QByteArray("\xFF\xD8\xFF\xE0....") << QByteArray("image/jpeg");
    QTest::newRow(".jpeg") << "a.jpeg" << QByteArray("\xFF\xD8\xFF\xE1....") << QByteArray("image/jpeg");
    QTest::newRow(".gif") << "a.gif" << QByteArray("GIF89a....") << QByteArray("image/gif");
    QTest::newRow(".bmp") << "a.bmp" << QByteArray("BM....") << QByteArray("image/bmp");
    QTest::newRow(".txt") << "a.txt" << QByteArray("Sveiki, pasauli") << QByteArray("text/plain; charset=utf-8");
    // The length 6 is passed because the literal holds zero bytes that would otherwise end the
    // array early. The same .txt extension gives utf-8 for a.txt and utf-16le here, so the charset
    // follows the content.
    QTest::newRow(".txt in UTF-16") << "b.txt" << QByteArray("\xFF\xFE" "a\0b\0", 6)
                                    << QByteArray("text/plain; charset=utf-16le");
    QTest::newRow(".html") << "a.html" << page << QByteArray();
    QTest::newRow(".htm") << "a.htm" << page << QByteArray();
    QTest::newRow(".xhtml") << "a.xhtml" << page << QByteArray();
    QTest::newRow(".svg") << "a.svg" << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>") << QByteArray();
    QTest::newRow(".xml") << "a.xml" << QByteArray("<?xml version=\"1.0\"?><a/>") << QByteArray();
    QTest::newRow(".js") << "a.js" << QByteArray("fetch('/outside/')") << QByteArray();
    QTest::newRow(".zip") << "a.zip" << QByteArray("PK\x03\x04....") << QByteArray();
    // Office files are refused as such; only their PDF export reaches the browser.
    QTest::newRow(".docx (only its PDF export is shown)") << "a.docx" << QByteArray("PK\x03\x04....") << QByteArray();
    // A valid PDF with no extension is refused, so the type depends on the name, not on the
    // content alone.
    QTest::newRow("no extension") << "Dokumentas" << minimalPdf(QStringLiteral("c")) << QByteArray();
    // The reverse case: a permitted extension with markup inside is refused, so the content is
    // checked as well.
    QTest::newRow("a web page named .png") << "c.png" << page << QByteArray();
    QTest::newRow("a web page named .pdf") << "c.pdf" << page << QByteArray();
}

// Asks the handler's static contentTypeFor what it would send for each file; no browser is
// involved here.
void TestPreviewScheme::servedTypes()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, type);
    // The file sits outside the previews folder because contentTypeFor takes a path directly and
    // only the type is tested; rows with the same name would overwrite each other.
    const QString path = m_outside.filePath(QStringLiteral("types/") + name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    QCOMPARE(PreviewSchemeHandler::contentTypeFor(path), type);
}

void TestPreviewScheme::servicePageReads_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("width");
    // Expected widths are those written in initTestCase; -1 means the browser got no picture.
    QTest::newRow("a file of the folder") << "/kodas.png" << 16;
    // The percent-encoded form of "sub folder/ąžuolas.png" written in initTestCase; it must be
    // decoded to reach that 24-pixel file.
    QTest::newRow("a file in a sub-folder, encoded name") << "/sub%20folder/%C4%85%C5%BEuolas.png" << 24;
    // Both links lead to the 32-pixel picture outside, yet the rows expect nothing.
    QTest::newRow("a link out of the folder") << "/link.png" << -1;
    QTest::newRow("a folder link out of the folder") << "/outside/secret.png" << -1;
    // The dot segments are percent-encoded; whatever form reaches the handler, nothing may load.
    QTest::newRow("climbing out with dots") << "/sub%20folder/%2e%2e/%2e%2e/secret.png" << -1;
    QTest::newRow("no such file") << "/nera.png" << -1;
    // The folder root is no file, so nothing is served.
    QTest::newRow("the folder itself") << "/" << -1;
}

void TestPreviewScheme::servicePageReads()
{
    QFETCH(QString, path);
    QFETCH(int, width);
    // "ok" false means the script itself failed, reported with its message, which is apart from a
    // refused picture that yields ok with -1.
    const QVariantMap answer = awaitJs(m_widget->page(), imageWidthScript(kHost + path), 10000);
    QVERIFY2(answer.value("ok").toBool(), qPrintable(answer.value("message").toString()));
    QCOMPARE(answer.value("value").toInt(), width);
}

void TestPreviewScheme::otherOriginReadsNothing()
{
    // Shares the widget's profile, so it reaches the same scheme handler; only the page's origin
    // differs.
    QWebEnginePage foreign(m_widget->page()->profile());
    QVERIFY(loadPage(&foreign, QUrl(m_foreign.origin() + QStringLiteral("/sign/app/documents/"))));
    // Snapshot before three attempts; if the count is unchanged afterwards, the handler answered
    // none of them, not just that the browser hid the answer.
    const int answered = PreviewSchemeHandler::answeredCount();
    QCOMPARE(awaitJs(&foreign, imageWidthScript(kHost + "/kodas.png"), 10000).value("value").toInt(), -1);
    QCOMPARE(awaitJs(&foreign, fetchScript(kHost + "/kodas.png"), 10000).value("value").toString(), QStringLiteral("refused"));
    // The frame attempt only has to settle; whether it was served is judged by the count.
    QVERIFY(awaitJs(&foreign, frameScript(kHost + "/kodas.png"), 10000).value("ok").toBool());
    // Gives a late request time to reach the handler before the count is compared.
    QTest::qWait(300);
    QCOMPARE(PreviewSchemeHandler::answeredCount(), answered);
    // Nor can the service's own page read it as data: no CORS for the previews.
    QCOMPARE(awaitJs(m_widget->page(), fetchScript(kHost + "/kodas.png"), 10000).value("value").toString(),
             QStringLiteral("refused"));
}

// Catches what would be handed to the desktop's default application.
class OpenedFiles : public QObject
{
    Q_OBJECT
public:
    // URLs in the order they were handed over.
    QList<QUrl> opened;
public slots:
    // A slot, because setUrlHandler calls it by the name "open".
    void open(const QUrl &url) { opened << url; }
};

void TestPreviewScheme::pagesAndDrawingsAreRefused()
{
    // Cleared so that outsideRequests at the end sees only requests made during this test.
    m_service.clearRequestLog();
    const QString outside = m_service.origin() + QStringLiteral("/outside/");
    // Both files link an image and a script to the service's /outside/ addresses; if either were
    // rendered, those paths would appear in the request log.
    const QByteArray page = ("<html><body><img src=\"" + outside + "page-image.png\"><script>fetch('" + outside
                             + "page-script')</script></body></html>").toUtf8();
    const QByteArray drawing = ("<svg xmlns=\"http://www.w3.org/2000/svg\"><image href=\"" + outside
                                + "drawing-image.png\" width=\"9\" height=\"9\"/><script>fetch('" + outside
                                + "drawing-script')</script></svg>").toUtf8();
    // Each goes through the bridge with its file name and must come back refused with the
    // unsupported-type code, not with a URL.
    for (const auto &[name, content] : {std::pair<QString, QByteArray>{QStringLiteral("Tinklalapis.html"), page},
                                        std::pair<QString, QByteArray>{QStringLiteral("Brezinys.svg"), drawing}}) {
        const QVariantMap answer = awaitJs(m_widget->page(),
                                           QStringLiteral("window.orvaneSign.renderServerDocumentPreview({downloadUrl: %1,"
                                                          " filename: %2})")
                                               .arg(DesktopBridge::jsonStringLiteral(serviceDownloadUrl(name, content)),
                                                    DesktopBridge::jsonStringLiteral(name)),
                                           30000);
        // Compared with QVariant(false) so a missing "ok", an invalid QVariant, fails instead of
        // reading as false.
        QCOMPARE(answer.value("ok"), QVariant(false));
        QCOMPARE(answer.value("code").toString(), QStringLiteral("ORVANE_SIGN_PREVIEW_TYPE_UNSUPPORTED"));
    }
    // Through the page's own preview panel: refused, and offered to the default application.
    OpenedFiles files;
    // File URLs go to OpenedFiles, so no real application starts and what would be opened is
    // recorded; the guard removes the handler even if a check fails.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &files, "open");
    const auto restore = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });
    // Reloads the service page so its table is built again after the documents created above.
    QVERIFY(load(kServicePage));
    const QString clickPreview = QStringLiteral(
        "(function () { var rows = document.querySelectorAll('#signed-table tbody tr');"
        " for (var i = 0; i < rows.length; ++i) if (rows[i].cells[1].textContent === 'Tinklalapis.html') {"
        " var buttons = rows[i].querySelectorAll('button');"
        " for (var j = 0; j < buttons.length; ++j) if (buttons[j].textContent === 'Peržiūrėti') { buttons[j].click(); return true; } }"
        " return false; })()");
    // Retried until the row exists and its button has been clicked; the script returns false while
    // the table is still filling.
    QVERIFY(waitFor([&] { return runJs(m_widget->page(), clickPreview).toBool(); }, 10000));
    // Refusal in the panel: the open-with-default button is shown and the frame stays hidden.
    const QString offered = QStringLiteral("!document.getElementById('preview-open-default').hidden"
                                           " && document.getElementById('preview-frame').hidden");
    QVERIFY(waitFor([&] { return runJs(m_widget->page(), offered).toBool(); }, 20000));
    // Its result is ignored; the opened list is checked instead.
    runJs(m_widget->page(), QStringLiteral("document.getElementById('preview-open-default').click(); true"));
    QVERIFY(waitFor([&] { return files.opened.size() == 1; }, 20000));
    // The opened file carries the document's own name.
    QVERIFY2(files.opened.first().toLocalFile().endsWith(QLatin1String("Tinklalapis.html")),
             qPrintable(files.opened.first().toString()));

    // Such a file in the previews folder, however it got there, is not served either.
    QFile stray(previews() + QStringLiteral("/Senas.html"));
    QVERIFY(stray.open(QIODevice::WriteOnly));
    stray.write(page);
    stray.close();
    // Loading the stray file in a frame must not add a single handler answer, checked after 500
    // ms.
    const int answered = PreviewSchemeHandler::answeredCount();
    QVERIFY(awaitJs(m_widget->page(), frameScript(kHost + QStringLiteral("/Senas.html")), 10000).value("ok").toBool());
    QTest::qWait(500);
    QCOMPARE(PreviewSchemeHandler::answeredCount(), answered);
    // No refused file, through the bridge, the panel or the folder, made anything fetch its image
    // or script.
    QCOMPARE(outsideRequests(), QStringList());
}

void TestPreviewScheme::previewCallsFromThePage()
{
    // A PDF from the service: stored, and loaded by the browser in a frame.
    const QString pdfUrl = m_service.createDocument(QStringLiteral("Aktas"), QStringLiteral("Aktas.pdf"),
                                                    minimalPdf(QStringLiteral("Aktas")))
                               .value("latest_version").toObject().value("download_url").toString();
    QVariantMap answer = awaitJs(m_widget->page(),
                                 QStringLiteral("window.orvaneSign.renderServerDocumentPreview({downloadUrl: %1})")
                                     .arg(DesktopBridge::jsonStringLiteral(pdfUrl)),
                                 30000);
    QVERIFY2(answer.value("ok").toBool(), qPrintable(answer.value("message").toString()));
    // The bridge returns a URL under the preview host, not the service's download URL.
    const QString previewUrl = answer.value("value").toMap().value("previewUrl").toString();
    QVERIFY2(previewUrl.startsWith(kHost + "/"), qPrintable(previewUrl));
    const int answered = PreviewSchemeHandler::answeredCount();
    // Records any download the frame load starts.
    QSignalSpy downloads(m_widget->page()->profile(), &QWebEngineProfile::downloadRequested);
    QVERIFY(awaitJs(m_widget->page(), frameScript(previewUrl), 10000).value("ok").toBool());
    // A rising count shows the browser asked the handler for the file.
    QVERIFY(waitFor([&] { return PreviewSchemeHandler::answeredCount() > answered; }));
    // Shown by the browser's PDF viewer, not handed out as a download.
    QCOMPARE(downloads.size(), 0);

    // The Office part needs the exporter's program; the PDF part above has already run when this
    // skips.
    if (OfficeExporter::officeProgram().isEmpty())
        QSKIP("LibreOffice is not installed (scripts/install-deps.sh installs it)");
    // A DOCX of the service, brought into the local folder, then rendered twice from there:
    // exported once, then served from the cache.
    const QJsonObject version = m_service.createDocument(QStringLiteral("Projektas"), QStringLiteral("Projektas.docx"),
                                                         minimalDocx({QStringLiteral("Projektas")}))
                                    .value("latest_version").toObject();
    // The local copy lands at Gauta/Projektas.docx, and the preview below is asked for by artifact
    // id.
    const QString artifact =
        QStringLiteral("{artifactId: %1, documentId: %2, downloadUrl: %3, relativePath: 'Gauta/Projektas.docx'}")
            .arg(DesktopBridge::jsonStringLiteral(version.value("id").toString()),
                 DesktopBridge::jsonStringLiteral(version.value("document_id").toString()),
                 DesktopBridge::jsonStringLiteral(version.value("download_url").toString()));
    answer = awaitJs(m_widget->page(), QStringLiteral("window.orvaneSign.mirrorArtifact(%1)").arg(artifact), 30000);
    QVERIFY2(answer.value("ok").toBool(), qPrintable(answer.value("message").toString()));
    const QString render = QStringLiteral("window.orvaneSign.renderServerDocumentPreview({localArtifactId: %1})")
                               .arg(DesktopBridge::jsonStringLiteral(version.value("id").toString()));
    // The first render may run an export, hence 180 seconds; the second, from the cache, gets 30.
    answer = awaitJs(m_widget->page(), render, 180000);
    QVERIFY2(answer.value("ok").toBool(), qPrintable(answer.value("message").toString()));
    QCOMPARE(answer.value("value").toMap().value("cached").toBool(), false);
    // The preview's name keeps the base name and swaps .docx for .pdf.
    QCOMPARE(answer.value("value").toMap().value("filename").toString(), QStringLiteral("Projektas.pdf"));
    answer = awaitJs(m_widget->page(), render, 30000);
    QCOMPARE(answer.value("value").toMap().value("cached").toBool(), true);
    const QString docxPreview = answer.value("value").toMap().value("previewUrl").toString();
    // Cached exports are served from /cache/ under the preview host.
    QVERIFY2(docxPreview.startsWith(kHost + "/cache/"), qPrintable(docxPreview));
    const int before = PreviewSchemeHandler::answeredCount();
    QVERIFY(awaitJs(m_widget->page(), frameScript(docxPreview), 10000).value("ok").toBool());
    QVERIFY(waitFor([&] { return PreviewSchemeHandler::answeredCount() > before; }));
}

// A Word document of the service linking a picture at an outside address, previewed twice from
// the page: shown both times, exported once, and the address never hears of it.
void TestPreviewScheme::serviceWordDocumentWithAnOutsidePicture()
{
    if (OfficeExporter::officeProgram().isEmpty())
        QSKIP("LibreOffice is not installed (scripts/install-deps.sh installs it)");
    // Cleared so that only this test's requests are checked at the end.
    m_service.clearRequestLog();
    // The linked picture points at the service's /outside/ path, so any fetch by the exporter or
    // the browser would be logged.
    const QString url = serviceDownloadUrl(
        QStringLiteral("Su paveikslu.docx"),
        minimalDocxWithLinkedPicture({QStringLiteral("Sutartis")}, m_service.origin() + QStringLiteral("/outside/picture.png")));
    const QString render = QStringLiteral("window.orvaneSign.renderServerDocumentPreview({downloadUrl: %1,"
                                          " filename: 'Su paveikslu.docx'})")
                               .arg(DesktopBridge::jsonStringLiteral(url));
    // With n exports started before the two renders, exactly n + 1 afterwards shows the second
    // came from the cache.
    const int exports = OfficeExportQueue::instance().startedCount();
    // The first pass expects a fresh export, the second a cached one.
    for (bool cached : {false, true}) {
        const QVariantMap answer = awaitJs(m_widget->page(), render, 180000);
        QVERIFY2(answer.value("ok").toBool(), qPrintable(answer.value("message").toString()));
        const QVariantMap value = answer.value("value").toMap();
        QCOMPARE(value.value("cached").toBool(), cached);
        QCOMPARE(value.value("filename").toString(), QStringLiteral("Su paveikslu.pdf"));
        const int before = PreviewSchemeHandler::answeredCount();
        QVERIFY(awaitJs(m_widget->page(), frameScript(value.value("previewUrl").toString()), 10000).value("ok").toBool());
        QVERIFY(waitFor([&] { return PreviewSchemeHandler::answeredCount() > before; }));
    }
    // One export for two renders.
    QCOMPARE(OfficeExportQueue::instance().startedCount(), exports + 1);
    // Neither the export nor the browser loaded the linked picture.
    QCOMPARE(outsideRequests(), QStringList());
}

void TestPreviewScheme::nativePreviewFromThePage_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    // One row per kind the native window shows; the same code path runs for both.
    QTest::newRow("a PDF") << "Lange.pdf" << minimalPdf(QStringLiteral("Lange"));
    QTest::newRow("a picture") << "Lange.png" << pngPicture(100, 100);
}

void TestPreviewScheme::nativePreviewFromThePage()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    // The real preview program (on the offscreen platform the test runs on).
    NativePreviewHost::setProgramForTesting(QStringLiteral(ORVANE_BINARY_DIR "/preview-host/orvane-sign-preview-host"));
    // Resets to the default program when the test ends, even after a failed check.
    const auto restore = qScopeGuard([] { NativePreviewHost::setProgramForTesting(QString()); });
    const QJsonObject version =
        m_service.createDocument(QFileInfo(name).completeBaseName(), name, content).value("latest_version").toObject();
    const QString id = DesktopBridge::jsonStringLiteral(version.value("id").toString());
    QVariantMap answer = awaitJs(m_widget->page(),
                                 QStringLiteral("window.orvaneSign.mirrorArtifact({artifactId: %1, documentId: %2, downloadUrl: %3,"
                                                " relativePath: %4})")
                                     .arg(id, DesktopBridge::jsonStringLiteral(version.value("document_id").toString()),
                                          DesktopBridge::jsonStringLiteral(version.value("download_url").toString()),
                                          DesktopBridge::jsonStringLiteral(QStringLiteral("Gauta/") + name)),
                                 30000);
    QVERIFY2(answer.value("ok").toBool(), qPrintable(answer.value("message").toString()));
    // Empties the page's event record so the ready count starts at zero.
    runJs(m_widget->page(), QStringLiteral("window.standinPage.events = [];"));

    // %1 is the artifact id and %2 the x position; bounds are 400 by 300 at y 30 in client
    // coordinates.
    const QString show = QStringLiteral("window.orvaneSign.showNativePreview({localArtifactId: %1, coordinateSpace: 'client',"
                                        " bounds: {x: %2, y: 30, width: 400, height: 300}})");
    // First show at x 20 starts a window.
    answer = awaitJs(m_widget->page(), show.arg(id).arg(20), 30000);
    QVERIFY2(answer.value("ok").toBool(), qPrintable(answer.value("message").toString()));
    // This renderer name marks a newly started window.
    QCOMPARE(answer.value("value").toMap().value("renderer").toString(), QStringLiteral("windows-preview-handler-qt"));
    QCOMPARE(answer.value("value").toMap().value("filename").toString(), name);
    const QString readyEvents =
        QStringLiteral("window.standinPage.events.filter(function (e) { return e.type === 'orvane-sign-native-preview-ready'; }).length");
    // Exactly one ready event is awaited.
    QVERIFY(waitFor([&] { return runJs(m_widget->page(), readyEvents).toInt() == 1; }, 20000));

    // The same document moved: the running window is moved, not replaced.
    answer = awaitJs(m_widget->page(), show.arg(id).arg(60), 30000);
    // The update renderer means the running window was moved.
    QCOMPARE(answer.value("value").toMap().value("renderer").toString(), QStringLiteral("windows-preview-handler-update"));
    answer = awaitJs(m_widget->page(), QStringLiteral("window.orvaneSign.closeNativePreview()"));
    // Closing reports closed true.
    QCOMPARE(answer.value("value").toMap().value("closed").toBool(), true);
    // The wait lets late events arrive; still one ready event and no error event, so moving
    // started no second window.
    QTest::qWait(300);
    QCOMPARE(runJs(m_widget->page(), readyEvents).toInt(), 1);
    QCOMPARE(runJs(m_widget->page(), QStringLiteral("window.standinPage.events.filter(function (e) {"
                                                    " return e.type === 'orvane-sign-native-preview-error'; }).length"))
                 .toInt(),
             0);
}



void TestPreviewScheme::openWithTheDefaultApplication()
{
    // File URLs are caught here as well, so no real application starts.
    OpenedFiles files;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &files, "open");
    const auto restore = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });
    const QString url = m_service.createDocument(QStringLiteral("Atverti"), QStringLiteral("Atverti.pdf"),
                                                 minimalPdf(QStringLiteral("Atverti")))
                            .value("latest_version").toObject().value("download_url").toString();
    const QVariantMap answer = awaitJs(m_widget->page(),
                                       QStringLiteral("window.orvaneSign.openServerDocument({downloadUrl: %1})")
                                           .arg(DesktopBridge::jsonStringLiteral(url)),
                                       30000);
    QVERIFY2(answer.value("ok").toBool(), qPrintable(answer.value("message").toString()));
    const QVariantMap value = answer.value("value").toMap();
    // Opening prepares no preview: no preparedDefaultOpen key and an empty previewUrl.
    QVERIFY(!value.contains("preparedDefaultOpen"));
    QCOMPARE(value.value("previewUrl").toString(), QString());
    QCOMPARE(value.value("filename").toString(), QStringLiteral("Atverti.pdf"));
    // Exactly one URL is handed over, the local file at the returned path.
    QCOMPARE(files.opened, QList<QUrl>{QUrl::fromLocalFile(value.value("path").toString())});
}

// The macro supplies main for this test class.
ORVANE_WEBENGINE_TEST_MAIN(TestPreviewScheme)
#include "test_previewscheme.moc"
