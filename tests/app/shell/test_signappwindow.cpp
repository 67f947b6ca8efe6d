// The main window against the in-process stand-in and the real browser engine: activation
// outcomes, activation links, the page flow on browser signals, dropped files and folder
// reconciles reaching the page, the native pages fitting the window at both sizes, and what the
// tray and the page say about updates in a packaged build.
#include "webenginetesting.h"

#include "bridge/webview2widget.h"
#include "shell/activationrequests.h"
#include "shell/localrootwatch.h"
#include "shell/signappwindow.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "update/updatemanager.h"

#include "standinserver.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <csignal>
#include <unistd.h>

using namespace WebEngineTesting;

namespace {

const QString kDemoCode = QStringLiteral("ORV-TEST-0001");

// Returns an empty object when the file is missing or unreadable, and when its contents are not a
// JSON object, so a key lookup on the result simply finds nothing.
QJsonObject readDeviceFile()
{
    QFile file(AppState::appStateDirectory() + QStringLiteral("/device.json"));
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Returns nullptr when no Subtitle label carries that colour in its style sheet.
QLabel *activationStatus(SignAppWindow &window)
{
    // The status label is the only subtitle on the activation page with its own colour.
    for (QLabel *label : window.findChildren<QLabel *>(QStringLiteral("Subtitle"))) {
        if (label->styleSheet().contains(QLatin1String("#B42318")))
            return label;
    }
    return nullptr;
}

// A hidden status reads as an empty string, so a message left in a hidden label counts as no
// message.
QString visibleStatus(SignAppWindow &window)
{
    QLabel *status = activationStatus(window);
    return status && !status->isHidden() ? status->text() : QString();
}

// The search is kept inside ActivationPage because the error page has a "Primary" button of its
// own (pagesFitTheWindow finds one there).
QPushButton *activateButton(SignAppWindow &window)
{
    return window.findChild<QWidget *>(QStringLiteral("ActivationPage"))->findChild<QPushButton *>(QStringLiteral("Primary"));
}

QString errorTitle(SignAppWindow &window)
{
    return window.findChild<QLabel *>(QStringLiteral("ErrorTitle"))->text();
}

// Each comparison adds 1 or 0, so the result is the number of logged requests to exactly that
// path.
int countRequests(const QJsonArray &log, const QString &path)
{
    int count = 0;
    for (const QJsonValue &entry : log)
        count += entry.toObject().value(QLatin1String("path")).toString() == path;
    return count;
}

// The events the stand-in's web application has received from the desktop.
QVariantList pageEvents(WebView2Widget *workspace)
{
    return runJs(workspace->page(), QStringLiteral("window.standinPage ? window.standinPage.events : []")).toList();
}

// Returns the first event of the type in arrival order and copies only that event's detail. Events
// accumulate, so a later event of the same type stays hidden until the list is cleared.
bool hasEvent(WebView2Widget *workspace, const QString &type, QVariantMap *detail = nullptr)
{
    for (const QVariant &event : pageEvents(workspace)) {
        const QVariantMap map = event.toMap();
        if (map.value(QStringLiteral("type")).toString() == type) {
            if (detail)
                *detail = map.value(QStringLiteral("detail")).toMap();
            return true;
        }
    }
    return false;
}

}  // namespace

class TestSignAppWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void activationOutcomes_data();
    void activationOutcomes();
    void acceptedCodeOpensTheWorkspaceAndSendsOneHeartbeat();
    void secondStartAndLinksWhileActivationRuns();
    void activationLinks();
    void browserSignalsLeadToTheErrorPage();
    void killedRenderProcessShowsTheErrorPageAndRetryRecovers();
    void engineThatCannotStartShowsTheErrorPage();
    void droppedFilesAndFolderChangesReachThePage();
    void pagesFitTheWindow_data();
    void pagesFitTheWindow();
    void packagedBuildSaysUpdatesComeWithThePackage();

private:
    void activateDirectly();
    bool waitForStandinPage(WebView2Widget *workspace);

    StandinServer m_service;
    // Parent folder for the local roots the tests choose; it lives as long as the test object.
    QTemporaryDir m_home;
};

void TestSignAppWindow::initTestCase()
{
    QVERIFY2(listenOnServicePort(m_service), qPrintable(m_service.errorString()));
    m_service.setDemoActivationCode(kDemoCode);
}

void TestSignAppWindow::init()
{
    // With device.json gone, each window starts unactivated unless the test calls activateDirectly
    // first.
    QFile::remove(AppState::appStateDirectory() + QStringLiteral("/device.json"));
    m_service.clearFaults();
    m_service.clearRequestLog();
}

void TestSignAppWindow::activateDirectly()
{
    // Stores an activation through AppState without the network, so the window built afterwards
    // opens its workspace directly, as a restart does in
    // acceptedCodeOpensTheWorkspaceAndSendsOneHeartbeat.
    AppState state;
    state.applyActivation(QJsonObject{{QStringLiteral("device_id"), QStringLiteral("device-w")},
                                      {QStringLiteral("device_secret"), QStringLiteral("secret-w")},
                                      {QStringLiteral("workspace_id"), QStringLiteral("workspace-w")}},
                          m_home.filePath(QStringLiteral("Dokumentai")));
    QVERIFY(state.isActivated());
}

bool TestSignAppWindow::waitForStandinPage(WebView2Widget *workspace)
{
    // Polls for up to 15 seconds. page() is checked first because it can be null, as
    // engineThatCannotStartShowsTheErrorPage shows.
    return waitFor(
        [&] {
            return workspace->page()
                && runJs(workspace->page(), QStringLiteral("document.body && document.body.dataset.documents"))
                           .toString()
                       == QLatin1String("loaded");
        },
        15000);
}

void TestSignAppWindow::activationOutcomes_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("fault");
    // The ".+" rows require only that some status text is visible.
    QTest::addColumn<QString>("message");   // a regular expression

    // A code of spaces trims to empty, so no request may be sent; the last check of the test
    // counts zero requests for it.
    QTest::newRow("empty code") << QStringLiteral("   ") << QString() << QStringLiteral("^Įveskite aktyvacijos kodą\\.$");
    QTest::newRow("refused with error.message")
        << QStringLiteral("ORV-WRONG") << QString() << QStringLiteral("^Aktyvacijos kodas neteisingas");
    QTest::newRow("refused without error.message")
        << kDemoCode << QStringLiteral("no_ok") << QStringLiteral("^Aktyvacijos kodas atmestas\\.$");
    QTest::newRow("error status with JSON message")
        << kDemoCode << QStringLiteral("error_message_only") << QStringLiteral(".+");
    QTest::newRow("HTML 500") << kDemoCode << QStringLiteral("html_500") << QStringLiteral("Internal Server Error");
    QTest::newRow("connection dropped") << kDemoCode << QStringLiteral("close") << QStringLiteral(".+");
    QTest::newRow("no answer") << kDemoCode << QStringLiteral("no_answer")
                               << QStringLiteral("^Užklausa neatsakė laiku\\.$");
}

void TestSignAppWindow::activationOutcomes()
{
    QFETCH(QString, code);
    QFETCH(QString, fault);
    QFETCH(QString, message);
    // Qt sends a request once more when a kept-alive connection closes before the answer.
    const int repeat = fault == QLatin1String("close") ? 3 : 1;
    if (!fault.isEmpty())
        m_service.queueFault({fault, 0, QStringLiteral("/sign/api/v1/installs/activate"), repeat, QString(), 0});

    SignAppWindow window;
    // The 700 ms timeout keeps the "no answer" row short, well inside the five-second wait below.
    window.setRequestTimeout(700);
    window.show();
    QCOMPARE(window.currentPage(), SignAppWindow::Page::Activation);
    window.findChild<QLineEdit *>(QStringLiteral("ActivationCode"))->setText(code);
    QSignalSpy finished(&window, &SignAppWindow::activationFinished);
    activateButton(window)->click();
    // No activationFinished is awaited for a blank code.
    if (!code.trimmed().isEmpty()) {
        QVERIFY(finished.wait(5000));
        // The first argument of activationFinished is false for a failed activation.
        QCOMPARE(finished.first().first().toBool(), false);
    }
    QVERIFY2(QRegularExpression(message).match(visibleStatus(window)).hasMatch(), qPrintable(visibleStatus(window)));
    QCOMPARE(window.currentPage(), SignAppWindow::Page::Activation);
    QVERIFY(!window.appState()->isActivated());
    // No failure may leave an activation stored in the device file.
    QVERIFY(readDeviceFile().value(QLatin1String("activation")).toObject().isEmpty());
    QVERIFY(activateButton(window)->isEnabled());
    QVERIFY(!window.isActivationRunning());
    const int requests = countRequests(m_service.requestLog(), QStringLiteral("/sign/api/v1/installs/activate"));
    // A dropped connection can be resent, so a code that was sent must give at least one logged
    // request, not exactly one.
    QVERIFY(code.trimmed().isEmpty() ? requests == 0 : requests >= 1);
}

void TestSignAppWindow::acceptedCodeOpensTheWorkspaceAndSendsOneHeartbeat()
{
    const int heartbeatsBefore = m_service.stateSnapshot().value(QLatin1String("heartbeats")).toArray().size();
    const QString folder = m_home.filePath(QStringLiteral("Mano dokumentai"));
    {
        // The window lives inside this block so that it is destroyed before the restart below,
        // which must then rely on what this window stored.
        SignAppWindow window;
        window.show();
        window.findChild<QLineEdit *>(QStringLiteral("ActivationCode"))->setText(kDemoCode);
        window.findChild<QLineEdit *>(QStringLiteral("LocalFolder"))->setText(folder);
        QSignalSpy finished(&window, &SignAppWindow::activationFinished);
        window.startActivation();
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.first().first().toBool(), true);
        QCOMPARE(window.currentPage(), SignAppWindow::Page::Workspace);
        QVERIFY(waitForStandinPage(window.workspace()));

        const QJsonObject activation = readDeviceFile().value(QLatin1String("activation")).toObject();
        const QString stored = activation.value(QLatin1String("deviceSecretProtected")).toString();
        // Only the prefix is checked, and only the first six characters are printed on failure, so
        // the stored secret never reaches the test log.
        QVERIFY2(stored.startsWith(QLatin1String("dpapi:")), qPrintable(stored.left(6)));
        QCOMPARE(readDeviceFile().value(QLatin1String("localRoot")).toString(), folder);

        // The heartbeat arrives after activation finishes, so the count is polled; requiring
        // exactly one more also proves no second heartbeat was sent.
        QTRY_COMPARE(m_service.stateSnapshot().value(QLatin1String("heartbeats")).toArray().size(),
                     heartbeatsBefore + 1);
        const QJsonObject state = m_service.stateSnapshot();
        const QJsonObject heartbeat = state.value(QLatin1String("heartbeats")).toArray().last().toObject();
        QCOMPARE(heartbeat.value(QLatin1String("shape_problems")).toArray(), QJsonArray());
        QCOMPARE(heartbeat.value(QLatin1String("local_root_hash")).toString(),
                 ActivationRequests::localRootHash(folder));
        QVERIFY(heartbeat.value(QLatin1String("capabilities")).toObject().value(QLatin1String("artifact_reveal_v2")).toBool());
        const QJsonObject recorded = state.value(QLatin1String("activations")).toArray().last().toObject();
        QCOMPARE(recorded.value(QLatin1String("shape_problems")).toArray(), QJsonArray());
        // The recorded activation must not carry the activation code itself.
        QVERIFY(!recorded.contains(QLatin1String("activation_code")));
        QCOMPARE(recorded.value(QLatin1String("local_root_hash")).toString(),
                 ActivationRequests::localRootHash(folder));
    }
    // A restart opens the workspace directly.
    SignAppWindow again;
    // The stored activation opens the workspace when the window is built, before any show().
    QCOMPARE(again.currentPage(), SignAppWindow::Page::Workspace);
    // The restarted window sends its own heartbeat, the second since this test began.
    QTRY_COMPARE(m_service.stateSnapshot().value(QLatin1String("heartbeats")).toArray().size(), heartbeatsBefore + 2);
}

void TestSignAppWindow::secondStartAndLinksWhileActivationRuns()
{
    m_service.queueFault({QStringLiteral("no_answer"), 0, QStringLiteral("/sign/api/v1/installs/activate"), 1,
                          QString(), 0});
    SignAppWindow window;
    window.setRequestTimeout(1500);
    window.show();
    auto *code = window.findChild<QLineEdit *>(QStringLiteral("ActivationCode"));
    code->setText(kDemoCode);
    QSignalSpy finished(&window, &SignAppWindow::activationFinished);
    window.startActivation();
    QVERIFY(window.isActivationRunning());
    QVERIFY(!activateButton(window)->isEnabled());
    // Both the second start and the link arrive while activation runs and are ignored: the code
    // field keeps its text, and only one request and one finished signal follow.
    window.startActivation();
    window.handleProtocolUrl(QStringLiteral("orvanesign://activate?code=OTHER-CODE"));
    QCOMPARE(code->text(), kDemoCode);
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(countRequests(m_service.requestLog(), QStringLiteral("/sign/api/v1/installs/activate")), 1);
    // The status shows the timeout of the one request that was sent.
    QCOMPARE(visibleStatus(window), QStringLiteral("Užklausa neatsakė laiku."));
}

void TestSignAppWindow::activationLinks()
{
    SignAppWindow window;
    window.show();
    auto *code = window.findChild<QLineEdit *>(QStringLiteral("ActivationCode"));

    // A malformed link only raises the window.
    window.handleProtocolUrl(QStringLiteral("orvanesign://activate?workspace=ws-1"));
    QCOMPARE(code->text(), QString());
    QCOMPARE(visibleStatus(window), QString());
    QCOMPARE(window.currentPage(), SignAppWindow::Page::Activation);

    // A good link fills the code, says so, and activates.
    QSignalSpy finished(&window, &SignAppWindow::activationFinished);
    // The scheme is written in capitals here and is still accepted.
    window.handleProtocolUrl(QStringLiteral("ORVANESIGN://activate?code=%1&workspace=ws-demo").arg(kDemoCode));
    QCOMPARE(code->text(), kDemoCode);
    QCOMPARE(visibleStatus(window), QStringLiteral("Aktyvacijos nuoroda gauta. Aktyvuojama Orvane Sign..."));
    QVERIFY(finished.wait(10000));
    QVERIFY(finished.first().first().toBool());
    QCOMPARE(window.currentPage(), SignAppWindow::Page::Workspace);

    // Already activated: a link with another trusted service opens the workspace there.
    window.handleProtocolUrl(
        QStringLiteral("orvanesign://activate?code=X&api_base=http%3A%2F%2Flocalhost%3A8000%2Fsign%2Fapi%2Fv1"));
    QCOMPARE(window.urlPolicy()->baseUrl(), QStringLiteral("http://localhost:8000"));
    QCOMPARE(window.currentPage(), SignAppWindow::Page::Workspace);
    QVERIFY(waitFor([&] {
        return window.workspace()->page() && window.workspace()->page()->url() == QUrl(QStringLiteral("http://localhost:8000/sign/app/documents/"));
    }, 10000));
    // An untrusted service in a link is refused as a whole.
    window.handleProtocolUrl(QStringLiteral("orvanesign://activate?code=X&api_base=https%3A%2F%2Fevil.example"));
    // Refusing the link keeps the base set by the previous link.
    QCOMPARE(window.urlPolicy()->baseUrl(), QStringLiteral("http://localhost:8000"));
}

void TestSignAppWindow::browserSignalsLeadToTheErrorPage()
{
    activateDirectly();
    SignAppWindow window;
    window.show();
    QVERIFY(waitForStandinPage(window.workspace()));

    // The server error is queued for the page path /sign/app/, so only the workspace load fails.
    m_service.queueFault({QStringLiteral("html_500"), 0, QStringLiteral("/sign/app/"), 1, QString(), 0});
    window.reloadWorkspace();
    QTRY_COMPARE_WITH_TIMEOUT(window.currentPage(), SignAppWindow::Page::Error, 10000);
    QCOMPARE(errorTitle(window), QStringLiteral("Orvane Sign serverio klaida"));

    window.reloadWorkspace();   // what "Bandyti dar kartą" runs
    // A reload switches to the workspace page at once, before the load completes.
    QCOMPARE(window.currentPage(), SignAppWindow::Page::Workspace);
    QVERIFY(waitForStandinPage(window.workspace()));

    // Navigating to a host outside the URL policy moves to the error page synchronously, with no
    // wait.
    window.workspace()->navigateTo(QUrl(QStringLiteral("https://evil.example/phish")));
    QCOMPARE(window.currentPage(), SignAppWindow::Page::Error);
    QCOMPARE(errorTitle(window), QStringLiteral("Užblokuota navigacija"));
    QVERIFY(window.findChildren<QLabel *>(QStringLiteral("Subtitle")).size() > 1);

    // The engine retries a GET whose connection closed: every try is dropped, however many
    // it makes (five were not always enough on a busy machine).
    m_service.queueFault({QStringLiteral("close"), 0, QStringLiteral("/sign/app/"), 50, QString(), 0});
    // This reload is expected to end on the error page, whose title differs from the server-error
    // title above.
    window.reloadWorkspace();
    QTRY_COMPARE_WITH_TIMEOUT(window.currentPage(), SignAppWindow::Page::Error, 10000);
    QCOMPARE(errorTitle(window), QStringLiteral("Nepavyko įkelti Orvane Sign"));
}

void TestSignAppWindow::killedRenderProcessShowsTheErrorPageAndRetryRecovers()
{
    activateDirectly();
    SignAppWindow window;
    window.show();
    QVERIFY(waitForStandinPage(window.workspace()));
    // The renderer's process id is kept to prove, after the retry, that a new process was started.
    const qint64 renderer = window.workspace()->page()->renderProcessPid();
    QVERIFY(renderer > 0);
    // SIGKILL cannot be caught, so the renderer ends abruptly instead of shutting down.
    QCOMPARE(::kill(pid_t(renderer), SIGKILL), 0);
    // The load the process was running may fail just before or after it ends; either way the
    // window settles on the explanation of the ended process.
    QTRY_COMPARE_WITH_TIMEOUT(window.currentPage(), SignAppWindow::Page::Error, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(errorTitle(window), QStringLiteral("Puslapio procesas nutrūko"), 5000);
    // Checking again after 300 ms proves that no late load failure replaces the title once it is
    // shown.
    QTest::qWait(300);
    QCOMPARE(errorTitle(window), QStringLiteral("Puslapio procesas nutrūko"));

    window.reloadWorkspace();   // what "Bandyti dar kartą" runs
    QCOMPARE(window.currentPage(), SignAppWindow::Page::Workspace);
    QVERIFY(waitForStandinPage(window.workspace()));
    // The retry runs in a renderer process with a different id.
    QVERIFY(window.workspace()->page()->renderProcessPid() != renderer);
}

void TestSignAppWindow::engineThatCannotStartShowsTheErrorPage()
{
    // Run on its own as root without the sandbox switch (test_signappwindow_root_without_sandbox):
    // the engine would end this process the moment the workspace opened.
    if (::getuid() != 0)
        QSKIP("the browser engine refuses to start only for root");
    // With the sandbox switched off the engine starts, so there is no failure to observe.
    if (qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        QSKIP("the sandbox is switched off in this run");
    SignAppWindow window;
    window.show();
    window.findChild<QLineEdit *>(QStringLiteral("ActivationCode"))->setText(kDemoCode);
    window.findChild<QLineEdit *>(QStringLiteral("LocalFolder"))->setText(m_home.filePath(QStringLiteral("Root")));
    QSignalSpy finished(&window, &SignAppWindow::activationFinished);
    window.startActivation();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().first().toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(window.currentPage(), SignAppWindow::Page::Error, 5000);
    QCOMPARE(errorTitle(window), QStringLiteral("Naršyklė negali pasileisti"));
    // When the engine cannot start, the workspace has no page object at all.
    QVERIFY(!window.workspace()->page());

    window.reloadWorkspace();   // "Bandyti dar kartą" explains it again instead of a blank page
    QTRY_COMPARE_WITH_TIMEOUT(window.currentPage(), SignAppWindow::Page::Error, 5000);
    QCOMPARE(errorTitle(window), QStringLiteral("Naršyklė negali pasileisti"));
}

void TestSignAppWindow::droppedFilesAndFolderChangesReachThePage()
{
    activateDirectly();
    SignAppWindow window;
    window.localRootWatch()->setIntervals(200, 600000);
    window.show();
    WebView2Widget *workspace = window.workspace();
    QVERIFY(waitForStandinPage(workspace));

    const QString outside = m_home.filePath(QStringLiteral("sutartis.pdf"));
    QFile file(outside);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("%PDF-1.4\n% drop\n");
    file.close();
    // The signal is emitted directly, standing in for a real drag and drop onto the workspace.
    emit workspace->localFilesDropped({outside});
    QVariantMap detail;
    QVERIFY(waitFor([&] { return hasEvent(workspace, QStringLiteral("orvane-sign-files-dropped"), &detail); }, 10000));
    const QVariantList files = detail.value(QStringLiteral("files")).toList();
    QCOMPARE(files.size(), 1);
    QVERIFY(files.first().toMap().value(QStringLiteral("ok")).toBool());
    // A drop carries no "source" field; an import from the folder watch carries "watch", as the
    // check further down requires.
    QVERIFY(!detail.contains(QStringLiteral("source")));
    QVERIFY(hasEvent(workspace, QStringLiteral("orvane-sign-drop-state")));

    QList<QString> tooMany;
    // 101 paths, none of them created on disk; the answer checked below is the file-count error.
    for (int i = 0; i < 101; ++i)
        tooMany.append(m_home.filePath(QStringLiteral("f%1.pdf").arg(i)));
    emit workspace->localFilesDropped(tooMany);
    QVERIFY(waitFor([&] { return hasEvent(workspace, QStringLiteral("orvane-sign-drop-error"), &detail); }, 10000));
    QCOMPARE(detail.value(QStringLiteral("error")).toString(), QStringLiteral("ORVANE_SIGN_IMPORT_TOO_MANY_FILES"));
    // The count error code fills both the error and the message fields.
    QCOMPARE(detail.value(QStringLiteral("message")).toString(), QStringLiteral("ORVANE_SIGN_IMPORT_TOO_MANY_FILES"));

    // A file saved into the local root reaches the page as a reconcile and as a watch import.
    runJs(workspace->page(), QStringLiteral("window.standinPage.events = []"));
    QFile added(window.appState()->localRoot() + QStringLiteral("/naujas.pdf"));
    QVERIFY(added.open(QIODevice::WriteOnly));
    added.write("%PDF-1.4\n% watched\n");
    added.close();
    QVERIFY(waitFor(
        [&] {
            return hasEvent(workspace, QStringLiteral("orvane-sign-files-dropped"), &detail)
                && detail.value(QStringLiteral("source")).toString() == QLatin1String("watch");
        },
        10000));
    QVERIFY(hasEvent(workspace, QStringLiteral("orvane-sign-local-root-reconciled")));
    // The watch reports the path relative to the local root, so a file saved at its top level
    // appears by its bare name.
    QCOMPARE(detail.value(QStringLiteral("files")).toList().first().toMap().value(QStringLiteral("relativePath")).toString(),
             QStringLiteral("naujas.pdf"));

    // The window's diagnostics must show at least one watched folder, no failed watches and a
    // successful last reconcile.
    const QJsonObject watchHealth = window.diagnostics().value(QLatin1String("localRootWatch")).toObject();
    QVERIFY(watchHealth.value(QLatin1String("watchedFolders")).toInt() >= 1);
    QCOMPARE(watchHealth.value(QLatin1String("failedWatchCount")).toInt(), 0);
    QVERIFY(watchHealth.value(QLatin1String("lastReconcile")).toObject().value(QLatin1String("ok")).toBool());
}

void TestSignAppWindow::pagesFitTheWindow_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("page");
    // Each page is checked at two sizes; 980x680 is the window's minimum size, checked below.
    for (const QSize &size : {QSize(1240, 820), QSize(980, 680)}) {
        const QByteArray name = QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height());
        QTest::newRow(name + " activation") << size << int(SignAppWindow::Page::Activation);
        QTest::newRow(name + " loading") << size << int(SignAppWindow::Page::Loading);
        QTest::newRow(name + " error") << size << int(SignAppWindow::Page::Error);
    }
}

void TestSignAppWindow::pagesFitTheWindow()
{
    QFETCH(QSize, size);
    QFETCH(int, page);
    SignAppWindow window;
    window.resize(size);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.minimumSize(), QSize(980, 680));
    // Comparing the size proves that the resize above held and was not enlarged by the layout.
    QCOMPARE(window.size(), size);

    // The longest texts each page can show.
    if (page == int(SignAppWindow::Page::Activation)) {
        window.findChild<QLineEdit *>(QStringLiteral("ActivationCode"))->setText(QString());
        window.startActivation();   // shows the status label
        activationStatus(window)->setText(QStringLiteral(
            "Aptiktas Bit4ID parašo raktas. Aktyvuokite Orvane Sign šiame kompiuteryje – Bit4ID raktui reikia "
            "aktyvavimo, kad būtų sukurtas parašo sertifikatas."));
    }
    // The stacked widget is indexed by the Page value, so this relies on the enum values matching
    // the order of the pages in the stack.
    auto *pages = qobject_cast<QStackedWidget *>(window.centralWidget());
    QVERIFY(pages);
    pages->setCurrentIndex(page);
    if (page == int(SignAppWindow::Page::Error)) {
        // The blocked-navigation notice with a long address in Lithuanian letters.
        window.findChild<QLabel *>(QStringLiteral("ErrorTitle"))->setText(QStringLiteral("Užblokuota navigacija"));
        // The first Subtitle beside the error title gets an address padded with 180 'x'
        // characters.
        window.findChild<QLabel *>(QStringLiteral("ErrorTitle"))
            ->parentWidget()
            ->findChildren<QLabel *>(QStringLiteral("Subtitle"))
            .first()
            ->setText(QStringLiteral("Orvane Sign sustabdė perėjimą į neleistiną adresą: https://ąčęėįšųūž.example/%1")
                          .arg(QString(180, QLatin1Char('x'))));
    }
    // A short wait lets the layout settle after the text changes before geometry is read.
    QTest::qWait(50);

    const QRect visibleArea = window.rect();
    QWidget *current = pages->currentWidget();
    // Every visible widget of the current page must lie inside the window, and each word-wrapped
    // label must be at least as tall as its text needs at its present width.
    for (QWidget *widget : current->findChildren<QWidget *>()) {
        if (!widget->isVisible())
            continue;
        const QRect inWindow(widget->mapTo(&window, QPoint(0, 0)), widget->size());
        QVERIFY2(visibleArea.contains(inWindow),
                 qPrintable(QStringLiteral("%1 outside the window").arg(widget->objectName())));
        if (auto *label = qobject_cast<QLabel *>(widget); label && label->wordWrap()) {
            QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                     qPrintable(QStringLiteral("%1 is cut: %2 < %3")
                                    .arg(label->text().left(30))
                                    .arg(label->height())
                                    .arg(label->heightForWidth(label->width()))));
        }
    }

    // Pixel probes of the rendered page: the window background, the white panel, the primary
    // button's colour.
    const QImage shot = window.grab().toImage();
    // Probes 5 pixels in from the bottom-left corner, where only the window background shows.
    QCOMPARE(QColor(shot.pixel(5, shot.height() - 5)).name(), QStringLiteral("#f8faf9"));
    if (page != int(SignAppWindow::Page::Loading)) {
        auto *panel = current->findChild<QFrame *>(QStringLiteral("Panel"));
        // The panel's width is capped: 720 on the error page and 640 on the activation page.
        QVERIFY(panel->width() <= (page == int(SignAppWindow::Page::Error) ? 720 : 640));
        // The probe sits 6 pixels inside the panel's top-left corner, clear of its edge.
        const QPoint panelCorner = panel->mapTo(&window, QPoint(6, 6));
        QCOMPARE(QColor(shot.pixel(panelCorner)).name(), QStringLiteral("#ffffff"));
        auto *primary = current->findChild<QPushButton *>(QStringLiteral("Primary"));
        // The probe sits 8 pixels in from the button's left edge at half its height.
        const QPoint inButton = primary->mapTo(&window, QPoint(8, primary->height() / 2));
        QCOMPARE(QColor(shot.pixel(inButton)).name(), QStringLiteral("#0e4751"));
    }
}

void TestSignAppWindow::packagedBuildSaysUpdatesComeWithThePackage()
{
    UpdateManager::setDeliveryForTesting(UpdateManager::Delivery::Package);
    // The guard restores installer delivery on every exit, including an early return from a failed
    // check, so later tests see the usual delivery.
    const auto restore = qScopeGuard([] { UpdateManager::setDeliveryForTesting(UpdateManager::Delivery::Installer); });
    SignAppWindow window;
    window.show();
    window.findChild<QLineEdit *>(QStringLiteral("ActivationCode"))->setText(kDemoCode);
    window.findChild<QLineEdit *>(QStringLiteral("LocalFolder"))->setText(m_home.filePath(QStringLiteral("Paketas")));
    QSignalSpy finished(&window, &SignAppWindow::activationFinished);
    window.startActivation();
    QVERIFY(finished.wait(10000));
    QVERIFY(waitForStandinPage(window.workspace()));
    QWebEnginePage *page = window.workspace()->page();
    const QString message = QStringLiteral("Šią Orvane Sign programą atnaujina sistemos paketų tvarkyklė: naujos versijos "
                                           "ateina kartu su sistemos naujinimais (pvz., „sudo apt upgrade“).");

    // The page shows the package's way instead of the buttons and the stand-in's feed controls.
    QVERIFY(waitFor([&] { return runJs(page, QStringLiteral("document.body.dataset.update")).toString() == QLatin1String("packaged"); },
                    10000));
    QCOMPARE(runJs(page, QStringLiteral("document.getElementById('update-message').textContent")).toString(), message);
    // Expected: the package notice is shown and the action buttons, the feed and the test switches
    // are hidden.
    QCOMPARE(runJs(page, QStringLiteral("[document.getElementById('update-package').hidden, "
                                        "document.getElementById('update-actions').hidden, "
                                        "document.getElementById('update-feed').hidden, "
                                        "document.getElementById('update-test-switches').hidden]"))
                 .toList(),
             (QVariantList{false, true, true, true}));

    // The tray's "Tikrinti programos naujinimus" says it too, and opens the page's update section.
    QSignalSpy tray(&window, &SignAppWindow::requestTrayNotification);
    // Checking for updates in a packaged build emits exactly one tray notification, with the title
    // and the same message the page shows.
    window.checkForUpdates();
    QCOMPARE(tray.size(), 1);
    QCOMPARE(tray.first().at(0).toString(), QStringLiteral("Orvane Sign naujinimai"));
    QCOMPARE(tray.first().at(1).toString(), message);
    QVERIFY(waitFor([&] { return hasEvent(window.workspace(), QStringLiteral("orvane-sign-open-update-status")); }, 5000));
    // The update manager reports the packaged state itself, not just the page.
    QCOMPARE(window.updateManager()->state(), QStringLiteral("packaged"));
}

ORVANE_WEBENGINE_TEST_MAIN(TestSignAppWindow)
#include "test_signappwindow.moc"
