// The preview host in the real browser: the service's page reads files of the previews folder
// through https://<preview host>/…, nothing outside it, and a page of another origin reads
// nothing; the page's own preview calls give URLs whose files the browser loads, with the
// Office export cached from the second call on.
#include "webenginetesting.h"

#include "bridge/desktopbridge.h"
#include "bridge/previewschemehandler.h"
#include "bridge/webview2widget.h"
#include "preview/nativepreviewhost.h"
#include "preview/officeexporter.h"
#include "preview/previewfiles.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"

#include "minimaloffice.h"
#include "minimalpdf.h"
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

const QString kServicePage = QStringLiteral("http://127.0.0.1:8000/sign/app/documents/");
const QString kHost = QStringLiteral("https://previews.orvane-sign.invalid");

// Loads an image in the page; its width, or -1 when the browser could not load it.
QString imageWidthScript(const QString &url)
{
    return QStringLiteral("new Promise(function (resolve) { var i = new Image();"
                          " i.onload = function () { resolve(i.naturalWidth); };"
                          " i.onerror = function () { resolve(-1); }; i.src = %1; })")
        .arg(DesktopBridge::jsonStringLiteral(url));
}

QString fetchScript(const QString &url)
{
    return QStringLiteral("fetch(%1).then(function (r) { return r.status; }, function () { return 'refused'; })")
        .arg(DesktopBridge::jsonStringLiteral(url));
}

// Puts the URL into a frame and resolves once the frame has loaded (or failed to).
QString frameScript(const QString &url)
{
    return QStringLiteral("new Promise(function (resolve) { var f = document.createElement('iframe');"
                          " f.onload = function () { resolve(true); }; f.src = %1;"
                          " document.body.appendChild(f); })")
        .arg(DesktopBridge::jsonStringLiteral(url));
}

bool writePng(const QString &path, int width)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(width, 12, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    return image.save(path, "PNG");
}

}  // namespace

class TestPreviewScheme : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void servicePageReads_data();
    void servicePageReads();
    void otherOriginReadsNothing();
    void previewCallsFromThePage();
    void nativePreviewFromThePage();
    void openWithTheDefaultApplication();

private:
    bool load(const QString &url);
    QString previews() const { return PreviewFiles::previewsFolder(); }

    StandinServer m_service;
    StandinServer m_foreign;
    QTemporaryDir m_outside;
    AppState *m_appState = nullptr;
    SignUrlPolicy *m_policy = nullptr;
    DesktopBridge *m_bridge = nullptr;
    WebView2Widget *m_widget = nullptr;
};

void TestPreviewScheme::initTestCase()
{
    QVERIFY2(listenOnServicePort(m_service), qPrintable(m_service.errorString()));
    QVERIFY(m_foreign.listen(0));
    const QJsonObject activation = activateWithStandin(m_service, QStringLiteral("SCHEME-1"));
    QVERIFY(activation.value("ok").toBool());
    m_appState = new AppState(this);
    m_appState->applyActivation(activation, m_outside.filePath(QStringLiteral("root")));
    m_policy = new SignUrlPolicy(QString(), this);
    m_bridge = new DesktopBridge(m_appState, nullptr, m_policy, this);

    QVERIFY(writePng(previews() + QStringLiteral("/kodas.png"), 16));
    QVERIFY(writePng(previews() + QStringLiteral("/sub folder/ąžuolas.png"), 24));
    QVERIFY(writePng(m_outside.filePath(QStringLiteral("secret.png")), 32));
    QVERIFY(QFile::link(m_outside.filePath(QStringLiteral("secret.png")), previews() + QStringLiteral("/link.png")));
    QVERIFY(QFile::link(m_outside.path(), previews() + QStringLiteral("/outside")));

    m_widget = new WebView2Widget(m_policy, m_appState, m_bridge);
    m_widget->resize(900, 700);
    m_widget->show();
    QVERIFY(waitFor([&] { return m_widget->isReady(); }));
    QVERIFY(load(kServicePage));
}

void TestPreviewScheme::cleanupTestCase()
{
    delete m_widget;
    m_widget = nullptr;
}

bool TestPreviewScheme::load(const QString &url)
{
    QSignalSpy completed(m_widget, &WebView2Widget::navigationCompleted);
    m_widget->navigateTo(QUrl(url));
    return waitFor([&] { return !completed.isEmpty() && completed.last().value(0).toBool(); }, 15000);
}

void TestPreviewScheme::servicePageReads_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("width");
    QTest::newRow("a file of the folder") << "/kodas.png" << 16;
    QTest::newRow("a file in a sub-folder, encoded name") << "/sub%20folder/%C4%85%C5%BEuolas.png" << 24;
    QTest::newRow("a link out of the folder") << "/link.png" << -1;
    QTest::newRow("a folder link out of the folder") << "/outside/secret.png" << -1;
    QTest::newRow("climbing out with dots") << "/sub%20folder/%2e%2e/%2e%2e/secret.png" << -1;
    QTest::newRow("no such file") << "/nera.png" << -1;
    QTest::newRow("the folder itself") << "/" << -1;
}

void TestPreviewScheme::servicePageReads()
{
    QFETCH(QString, path);
    QFETCH(int, width);
    const QVariantMap answer = awaitJs(m_widget->page(), imageWidthScript(kHost + path), 10000);
    QVERIFY2(answer.value("ok").toBool(), qPrintable(answer.value("message").toString()));
    QCOMPARE(answer.value("value").toInt(), width);
}

void TestPreviewScheme::otherOriginReadsNothing()
{
    QWebEnginePage foreign(m_widget->page()->profile());
    QVERIFY(loadPage(&foreign, QUrl(m_foreign.origin() + QStringLiteral("/sign/app/documents/"))));
    const int answered = PreviewSchemeHandler::answeredCount();
    QCOMPARE(awaitJs(&foreign, imageWidthScript(kHost + "/kodas.png"), 10000).value("value").toInt(), -1);
    QCOMPARE(awaitJs(&foreign, fetchScript(kHost + "/kodas.png"), 10000).value("value").toString(), QStringLiteral("refused"));
    QVERIFY(awaitJs(&foreign, frameScript(kHost + "/kodas.png"), 10000).value("ok").toBool());
    QTest::qWait(300);
    QCOMPARE(PreviewSchemeHandler::answeredCount(), answered);
    // Nor can the service's own page read it as data: no CORS for the previews.
    QCOMPARE(awaitJs(m_widget->page(), fetchScript(kHost + "/kodas.png"), 10000).value("value").toString(),
             QStringLiteral("refused"));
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
    const QString previewUrl = answer.value("value").toMap().value("previewUrl").toString();
    QVERIFY2(previewUrl.startsWith(kHost + "/"), qPrintable(previewUrl));
    const int answered = PreviewSchemeHandler::answeredCount();
    QSignalSpy downloads(m_widget->page()->profile(), &QWebEngineProfile::downloadRequested);
    QVERIFY(awaitJs(m_widget->page(), frameScript(previewUrl), 10000).value("ok").toBool());
    QVERIFY(waitFor([&] { return PreviewSchemeHandler::answeredCount() > answered; }));
    // Shown by the browser's PDF viewer, not handed out as a download.
    QCOMPARE(downloads.size(), 0);

    if (OfficeExporter::officeProgram().isEmpty())
        QSKIP("LibreOffice is not installed (scripts/install-deps.sh installs it)");
    // A DOCX of the service, brought into the local folder, then rendered twice from there:
    // exported once, then served from the cache.
    const QJsonObject version = m_service.createDocument(QStringLiteral("Projektas"), QStringLiteral("Projektas.docx"),
                                                         minimalDocx({QStringLiteral("Projektas")}))
                                    .value("latest_version").toObject();
    const QString artifact =
        QStringLiteral("{artifactId: %1, documentId: %2, downloadUrl: %3, relativePath: 'Gauta/Projektas.docx'}")
            .arg(DesktopBridge::jsonStringLiteral(version.value("id").toString()),
                 DesktopBridge::jsonStringLiteral(version.value("document_id").toString()),
                 DesktopBridge::jsonStringLiteral(version.value("download_url").toString()));
    answer = awaitJs(m_widget->page(), QStringLiteral("window.orvaneSign.mirrorArtifact(%1)").arg(artifact), 30000);
    QVERIFY2(answer.value("ok").toBool(), qPrintable(answer.value("message").toString()));
    const QString render = QStringLiteral("window.orvaneSign.renderServerDocumentPreview({localArtifactId: %1})")
                               .arg(DesktopBridge::jsonStringLiteral(version.value("id").toString()));
    answer = awaitJs(m_widget->page(), render, 180000);
    QVERIFY2(answer.value("ok").toBool(), qPrintable(answer.value("message").toString()));
    QCOMPARE(answer.value("value").toMap().value("cached").toBool(), false);
    QCOMPARE(answer.value("value").toMap().value("filename").toString(), QStringLiteral("Projektas.pdf"));
    answer = awaitJs(m_widget->page(), render, 30000);
    QCOMPARE(answer.value("value").toMap().value("cached").toBool(), true);
    const QString docxPreview = answer.value("value").toMap().value("previewUrl").toString();
    QVERIFY2(docxPreview.startsWith(kHost + "/cache/"), qPrintable(docxPreview));
    const int before = PreviewSchemeHandler::answeredCount();
    QVERIFY(awaitJs(m_widget->page(), frameScript(docxPreview), 10000).value("ok").toBool());
    QVERIFY(waitFor([&] { return PreviewSchemeHandler::answeredCount() > before; }));
}

void TestPreviewScheme::nativePreviewFromThePage()
{
    // The real preview program (on the offscreen platform the test runs on).
    NativePreviewHost::setProgramForTesting(QStringLiteral(ORVANE_BINARY_DIR "/preview-host/orvane-sign-preview-host"));
    const auto restore = qScopeGuard([] { NativePreviewHost::setProgramForTesting(QString()); });
    const QJsonObject version = m_service.createDocument(QStringLiteral("Lange"), QStringLiteral("Lange.pdf"),
                                                         minimalPdf(QStringLiteral("Lange")))
                                    .value("latest_version").toObject();
    const QString id = DesktopBridge::jsonStringLiteral(version.value("id").toString());
    QVariantMap answer = awaitJs(m_widget->page(),
                                 QStringLiteral("window.orvaneSign.mirrorArtifact({artifactId: %1, documentId: %2, downloadUrl: %3,"
                                                " relativePath: 'Gauta/Lange.pdf'})")
                                     .arg(id, DesktopBridge::jsonStringLiteral(version.value("document_id").toString()),
                                          DesktopBridge::jsonStringLiteral(version.value("download_url").toString())),
                                 30000);
    QVERIFY2(answer.value("ok").toBool(), qPrintable(answer.value("message").toString()));
    runJs(m_widget->page(), QStringLiteral("window.standinPage.events = [];"));

    const QString show = QStringLiteral("window.orvaneSign.showNativePreview({localArtifactId: %1, coordinateSpace: 'client',"
                                        " bounds: {x: %2, y: 30, width: 400, height: 300}})");
    answer = awaitJs(m_widget->page(), show.arg(id).arg(20), 30000);
    QVERIFY2(answer.value("ok").toBool(), qPrintable(answer.value("message").toString()));
    QCOMPARE(answer.value("value").toMap().value("renderer").toString(), QStringLiteral("windows-preview-handler-qt"));
    QCOMPARE(answer.value("value").toMap().value("filename").toString(), QStringLiteral("Lange.pdf"));
    const QString readyEvents =
        QStringLiteral("window.standinPage.events.filter(function (e) { return e.type === 'orvane-sign-native-preview-ready'; }).length");
    QVERIFY(waitFor([&] { return runJs(m_widget->page(), readyEvents).toInt() == 1; }, 20000));

    // The same document moved: the running window is moved, not replaced.
    answer = awaitJs(m_widget->page(), show.arg(id).arg(60), 30000);
    QCOMPARE(answer.value("value").toMap().value("renderer").toString(), QStringLiteral("windows-preview-handler-update"));
    answer = awaitJs(m_widget->page(), QStringLiteral("window.orvaneSign.closeNativePreview()"));
    QCOMPARE(answer.value("value").toMap().value("closed").toBool(), true);
    QTest::qWait(300);
    QCOMPARE(runJs(m_widget->page(), readyEvents).toInt(), 1);
    QCOMPARE(runJs(m_widget->page(), QStringLiteral("window.standinPage.events.filter(function (e) {"
                                                    " return e.type === 'orvane-sign-native-preview-error'; }).length"))
                 .toInt(),
             0);
}

// Catches what would be handed to the desktop's default application.
class OpenedFiles : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

void TestPreviewScheme::openWithTheDefaultApplication()
{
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
    QVERIFY(!value.contains("preparedDefaultOpen"));
    QCOMPARE(value.value("previewUrl").toString(), QString());
    QCOMPARE(value.value("filename").toString(), QStringLiteral("Atverti.pdf"));
    QCOMPARE(files.opened, QList<QUrl>{QUrl::fromLocalFile(value.value("path").toString())});
}

ORVANE_WEBENGINE_TEST_MAIN(TestPreviewScheme)
#include "test_previewscheme.moc"
