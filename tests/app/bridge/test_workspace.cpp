// The first workspace: the main window opens the service's start page in the web host when
// the computer is activated, and shows only its notice otherwise.
#include "webenginetesting.h"

#include "bridge/webview2widget.h"
#include "shell/signappwindow.h"
#include "state/appstate.h"

#include "standinserver.h"

#include <QLabel>
#include <QTemporaryDir>

using namespace WebEngineTesting;

class TestWorkspace : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void notActivatedShowsTheNotice();
    void activatedOpensTheStartPageWithTheBridge();

private:
    StandinServer m_service;
    QTemporaryDir m_localRoot;
};

void TestWorkspace::initTestCase()
{
    QVERIFY2(listenOnServicePort(m_service), qPrintable(m_service.errorString()));
}

void TestWorkspace::notActivatedShowsTheNotice()
{
    SignAppWindow window;
    window.show();
    // With no stored activation, the window creates no web host, and reloading does not create one
    // either.
    QVERIFY(!window.workspace());
    QLabel *notice = window.findChild<QLabel *>(QStringLiteral("Notice"));
    QVERIFY(notice && notice->isVisible());
    window.reloadWorkspace();
    QVERIFY(!window.workspace());
}

void TestWorkspace::activatedOpensTheStartPageWithTheBridge()
{
    {
        // The inner scope destroys this AppState before the window is built, so the window has to
        // find the activation on its own instead of sharing this object.
        AppState state;
        state.applyActivation(QJsonObject{{QStringLiteral("device_id"), QStringLiteral("device-ws")},
                                          {QStringLiteral("device_secret"), QStringLiteral("secret-ws")},
                                          {QStringLiteral("workspace_id"), QStringLiteral("workspace-ws")}},
                              m_localRoot.path());
        QVERIFY(state.isActivated());
    }
    SignAppWindow window;
    window.show();
    WebView2Widget *workspace = window.workspace();
    QVERIFY(workspace);
    QVERIFY(workspace->isVisible());
    const QUrl start(QStringLiteral("http://127.0.0.1:8000/sign/app/documents/"));
    // Loading the start page may take a while, so this waits up to 10 s for the page's URL to
    // match.
    QVERIFY(waitFor([&] { return workspace->page() && workspace->page()->url() == start; }, 10000));
    QVERIFY(waitFor([&] {
        return runJs(workspace->page(), QStringLiteral("document.body && document.body.dataset.bridge")).toString()
            == QLatin1String("present");
    }));
    QCOMPARE(runJs(workspace->page(), QStringLiteral("orvaneSign.version")).toString(), QStringLiteral("0.2.0-stage2a"));
    // Only the type of the flag is checked: the first logged request must report whether a bearer
    // token matched, whichever way it went.
    QVERIFY(m_service.requestLog().first().toObject().value(QLatin1String("bearer_matches")).isBool());
    window.reloadWorkspace();
    // Reloading an activated workspace keeps the same widget instead of building a new one.
    QCOMPARE(window.workspace(), workspace);
}

ORVANE_WEBENGINE_TEST_MAIN(TestWorkspace)
#include "test_workspace.moc"
