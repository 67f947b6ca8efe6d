// A PC/SC daemon that accepts connections and never answers (a socket of this test that
// listens and stays silent): the signing-token scan gives up at its deadline without taking a
// pool thread, the real orvane-sign-mw-cli --diagnose reports within its own deadline, and
// while diagnostics hang on the daemon and the scan stays stuck, the page's other bridge calls
// (on the GUI thread and on the global pool) answer at once. The test program sits beside the
// app's tools (build/app), where the app finds the diagnostics tool.
#include "webenginetesting.h"

#include "bridge/desktopbridge.h"
#include "bridge/webview2widget.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "usb/signingtokenscanner.h"

#include "standinactivation.h"
#include "standinserver.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

using namespace WebEngineTesting;

namespace {

// Calls that wait for nothing outside the program answer within this, even on a loaded machine.
constexpr int kAnswersAtOnceMs = 1500;

}  // namespace

class TestMutePcscd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void tokenScanGivesUpAtItsDeadline();
    void bridgeCallsAnswerWhileDiagnosticsWait();

private:
    QTemporaryDir m_dir;
    QLocalServer m_mute;
    QList<QLocalSocket *> m_callers;
    StandinServer m_service;
    AppState *m_state = nullptr;
    SignUrlPolicy *m_policy = nullptr;
    DesktopBridge *m_bridge = nullptr;
    WebView2Widget *m_widget = nullptr;
};

void TestMutePcscd::initTestCase()
{
    // Accepts every client and never writes a byte.
    QVERIFY(m_mute.listen(m_dir.filePath(QStringLiteral("pcscd.comm"))));
    connect(&m_mute, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *caller = m_mute.nextPendingConnection())
            m_callers.append(caller);
    });
    qputenv("PCSCLITE_CSOCK_NAME", m_mute.fullServerName().toLocal8Bit());

    QVERIFY2(listenOnServicePort(m_service), qPrintable(m_service.errorString()));
    m_state = new AppState(this);
    m_state->applyActivation(activateWithStandin(m_service, QStringLiteral("ORV-MUTE-0001")), m_dir.filePath("Dokumentai"));
    m_policy = new SignUrlPolicy(QString(), this);
    m_bridge = new DesktopBridge(m_state, nullptr, m_policy, this);
    m_widget = new WebView2Widget(m_policy, m_state, m_bridge);
    QVERIFY(showServicePage(m_widget));
}

void TestMutePcscd::cleanupTestCase()
{
    delete m_widget;
    m_widget = nullptr;
}

void TestMutePcscd::tokenScanGivesUpAtItsDeadline()
{
    SigningTokenScanner scanner;
    QSignalSpy finished(&scanner, &SigningTokenScanner::finished);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("smart-card service did not answer")));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(scanner.start());
    QVERIFY(finished.wait(SigningTokenScanner::kDeadlineMs + 2000));
    QVERIFY2(clock.elapsed() >= SigningTokenScanner::kDeadlineMs - 100, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(finished.first().first().toBool(), false);
    QVERIFY(scanner.isStuck());
    QCOMPARE(scanner.abandonedScans(), 1);
    // The stuck scan holds no pool thread, and no second scan queues up behind it.
    QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
    QVERIFY(!scanner.start());
    QCOMPARE(scanner.startedScans(), 1);
}

void TestMutePcscd::bridgeCallsAnswerWhileDiagnosticsWait()
{
    // More diagnostics than a two-core machine's global pool has threads: on that pool they
    // would hold every thread until the tool gave up.
    const int callersBefore = int(m_callers.size());
    runJs(m_widget->page(), QStringLiteral("window.__diagnoses = [0, 1, 2].map(function () {"
                                           " return window.orvaneUsbBridge.diagnose(); }); true"));
    // Every tool waits on the daemon.
    QVERIFY(waitFor([&] { return m_callers.size() >= callersBefore + 3; }, 10000));

    for (const char *call : {"window.orvaneSign.getStatus()", "window.orvaneSign.listExternalInvitations('doc-none')"}) {
        QElapsedTimer clock;
        clock.start();
        const QVariantMap answer = awaitJs(m_widget->page(), QLatin1String(call), 10000);
        QVERIFY2(!answer.contains(QStringLiteral("timeout")), call);
        QVERIFY2(clock.elapsed() < kAnswersAtOnceMs, qPrintable(QStringLiteral("%1 took %2 ms").arg(call).arg(clock.elapsed())));
    }

    QElapsedTimer clock;
    clock.start();
    const QVariantMap diagnoses = awaitJs(m_widget->page(), QStringLiteral("Promise.all(window.__diagnoses)"), 20000);
    QVERIFY2(diagnoses.value(QStringLiteral("ok")).toBool(), qPrintable(diagnoses.value(QStringLiteral("message")).toString()));
    const QVariantList reports = diagnoses.value(QStringLiteral("value")).toList();
    QCOMPARE(reports.size(), 3);
    for (const QVariant &report : reports) {
        const QVariantMap pcsc = report.toMap().value(QStringLiteral("pcsc")).toMap();
        QCOMPARE(pcsc.value(QStringLiteral("daemonAnswers")).toBool(), false);
        QCOMPARE(pcsc.value(QStringLiteral("error")).toString(), QStringLiteral("No answer within 3 s"));
        QVERIFY(!report.toMap().contains(QStringLiteral("orvaneToolFailure")));
    }
}

ORVANE_WEBENGINE_TEST_MAIN(TestMutePcscd)
#include "test_mutepcscd.moc"
