// The GUI thread never waits: an event-loop latency probe stays under 100 ms while
//  - the device is activated and its key keeper is slow and then hangs (a Secret Service that
//    answers the probe after 300 ms and then never answers a request, as a keyring stuck on an
//    unlock prompt does),
//  - the page picks files while a reconcile holds the catalogue's writer turn,
//  - the window closes during a quit while a reconcile of a large folder runs.
// The program runs inside a private D-Bus session of its own (it starts one when it has none),
// with the stuck keyring in a child process.
#include "eventlooplatency.h"
#include "webenginetesting.h"

#include "base/desktopactions.h"
#include "bridge/desktopbridge.h"
#include "bridge/webview2widget.h"
#include "shell/localrootwatch.h"
#include "base/programexit.h"
#include "shell/signappwindow.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "store/localstore.h"

#include "standinserver.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

#include <atomic>
#include <unistd.h>

using namespace WebEngineTesting;

namespace {

const QString kDemoCode = QStringLiteral("ORV-GUI-0001");
// The longest the GUI thread may go without serving its events.
constexpr qint64 kMaxLatencyMs = 100;

std::atomic<int> g_hashed{0};

QString slowHash(const QString &path)
{
    ++g_hashed;
    QThread::msleep(15);
    return LocalStore::hashFileAt(path);
}

void writeFolderOfFiles(const QString &root, int count)
{
    QDir().mkpath(root);
    for (int i = 0; i < count; ++i) {
        QFile file(QStringLiteral("%1/byla-%2.txt").arg(root).arg(i));
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray::number(i) + " " + root.toUtf8());
    }
}

// A Secret Service that answers the probe's property request after 300 ms and leaves every
// other request unanswered.
class ProbeOnlySecretService : public QDBusVirtualObject
{
public:
    static constexpr int kProbeAnswerMs = 300;

    QString introspect(const QString &) const override { return QString(); }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")
            && message.member() == QLatin1String("Get")) {
            const QDBusMessage reply =
                message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QList<QDBusObjectPath>()))));
            QTimer::singleShot(kProbeAnswerMs, this, [reply, connection] { QDBusConnection(connection).send(reply); });
        }
        return true;
    }
};

int runStuckKeyring(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    ProbeOnlySecretService service;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/secrets"), &service, QDBusConnection::SubPath)
        || !bus.registerService(QStringLiteral("org.freedesktop.secrets")))
        return 1;
    QTextStream(stdout) << "answering\n" << Qt::flush;
    return application.exec();
}

}  // namespace

class TestGuiResponsiveness : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void activationWhileTheKeyKeeperHangs();
    void pickingFilesWhileAReconcileRuns();
    void closingDuringAQuitWhileAReconcileRuns();

private:
    QTemporaryDir m_home;
    QProcess m_keyring;
    StandinServer m_service;
};

void TestGuiResponsiveness::initTestCase()
{
    m_keyring.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--stuck-keyring")});
    QVERIFY(m_keyring.waitForReadyRead(10000));
    QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")));
    QVERIFY2(listenOnServicePort(m_service), qPrintable(m_service.errorString()));
    m_service.setDemoActivationCode(kDemoCode);
}

void TestGuiResponsiveness::cleanupTestCase()
{
    LocalStore::setFileHasherForTesting(nullptr);
    DesktopActions::setFilesChooser({});
    m_keyring.kill();
    m_keyring.waitForFinished(5000);
}

void TestGuiResponsiveness::activationWhileTheKeyKeeperHangs()
{
    // The keyring answers the probe slowly, then hangs on the key: only after its time limit does
    // the key file keep the key. Meanwhile the window goes on serving its events.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("did not finish a request in time")));
    SignAppWindow window;
    window.show();
    window.findChild<QLineEdit *>(QStringLiteral("ActivationCode"))->setText(kDemoCode);
    window.findChild<QLineEdit *>(QStringLiteral("LocalFolder"))->setText(m_home.filePath(QStringLiteral("Dokumentai")));
    QSignalSpy finished(&window, &SignAppWindow::activationFinished);
    EventLoopLatency latency;
    window.startActivation();
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.first().first().toBool(), true);
    QVERIFY2(latency.worstMs() < kMaxLatencyMs, qPrintable(QStringLiteral("the GUI thread waited %1 ms").arg(latency.worstMs())));
    const QString stored = window.appState()->activation().value(QLatin1String("deviceSecretProtected")).toString();
    QCOMPARE(QByteArray::fromBase64(stored.mid(6).toLatin1()).at(4), 'F');
    QVERIFY(window.appState()->isActivated());
}

void TestGuiResponsiveness::pickingFilesWhileAReconcileRuns()
{
    AppState state;
    QVERIFY(state.isActivated());
    const QString root = m_home.filePath(QStringLiteral("Didelis"));
    writeFolderOfFiles(root, 200);
    state.setLocalRoot(root);
    const QString picked = m_home.filePath(QStringLiteral("Pasirinkta/sutartis.pdf"));
    QDir().mkpath(QFileInfo(picked).absolutePath());
    QFile pdf(picked);
    QVERIFY(pdf.open(QIODevice::WriteOnly));
    pdf.write("%PDF-1.4 picked\n");
    pdf.close();
    DesktopActions::setFilesChooser([picked](const QString &, const QString &, const QString &) { return QStringList{picked}; });

    SignUrlPolicy policy{QString()};
    DesktopBridge bridge(&state, nullptr, &policy);
    WebView2Widget widget(&policy, &state, &bridge);
    widget.show();
    QSignalSpy completed(&widget, &WebView2Widget::navigationCompleted);
    widget.navigateTo(QUrl(QStringLiteral("http://127.0.0.1:8000/sign/app/documents/")));
    QVERIFY(waitFor([&] { return !completed.isEmpty() && completed.last().value(0).toBool(); }, 30000));

    // A folder reconcile, as the window's watch runs it, holds the catalogue's writer turn.
    LocalStore::setFileHasherForTesting(slowHash);
    g_hashed = 0;
    QFuture<QJsonObject> reconcile = QtConcurrent::run([] {
        AppState own;
        LocalStore store(&own);
        return store.reconcileForWatcher();
    });
    QVERIFY(waitFor([] { return g_hashed.load() > 0; }, 10000));

    EventLoopLatency latency;
    const QVariantMap answer = awaitJs(widget.page(), QStringLiteral("window.orvaneSign.pickFiles()"), 30000);
    QVERIFY2(answer.value(QStringLiteral("ok")).toBool(), qPrintable(answer.value(QStringLiteral("message")).toString()));
    QCOMPARE(answer.value(QStringLiteral("value")).toList().size(), 1);
    // The import had to wait for the whole reconcile pass; the window did not.
    QVERIFY(g_hashed.load() >= 200);
    reconcile.waitForFinished();
    QVERIFY2(latency.worstMs() < kMaxLatencyMs, qPrintable(QStringLiteral("the GUI thread waited %1 ms").arg(latency.worstMs())));
    LocalStore::setFileHasherForTesting(nullptr);
}

void TestGuiResponsiveness::closingDuringAQuitWhileAReconcileRuns()
{
    const QString root = m_home.filePath(QStringLiteral("Labai didelis"));
    writeFolderOfFiles(root, 2000);
    {
        AppState state;
        state.setLocalRoot(root);
    }
    LocalStore::setFileHasherForTesting(slowHash);
    g_hashed = 0;
    auto window = std::make_unique<SignAppWindow>();
    window->localRootWatch()->setIntervals(10, 120000);
    window->show();
    QVERIFY(waitFor([&] { return window->localRootWatch()->isRunning() && g_hashed.load() > 5; }, 30000));

    ProgramExit::begin();
    QElapsedTimer clock;
    clock.start();
    window.reset();
    const qint64 closed = clock.elapsed();
    ProgramExit::resetForTesting();
    LocalStore::setFileHasherForTesting(nullptr);
    // The rest of the folder would take half a minute; the reconcile stopped at its next file.
    QVERIFY2(closed < 1000, qPrintable(QStringLiteral("closing took %1 ms").arg(closed)));
    QVERIFY(g_hashed.load() < 1000);
}

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--stuck-keyring") == 0)
        return runStuckKeyring(argc, argv);
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        // A private session bus for this run, where the stuck keyring owns the Secret Service.
        QList<QByteArray> arguments{"dbus-run-session", "--"};
        for (int i = 0; i < argc; ++i)
            arguments.append(argv[i]);
        std::vector<char *> pointers;
        for (QByteArray &argument : arguments)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        ::execvp("dbus-run-session", pointers.data());
        return 127;
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    PreviewSchemeHandler::registerScheme();
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
    QApplication application(argc, argv);
    applyApplicationIdentity();
    TestGuiResponsiveness test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_guiresponsiveness.moc"
