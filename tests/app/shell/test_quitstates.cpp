// Quitting takes seconds in every state. The real program (this test program started again with
// --run-app, which runs the app's own main) is activated against the in-process stand-in,
// opens its workspace, and from the stand-in's page starts one long piece of work: a USB
// signature whose PIN window (the real native host and prompt) stays open, a PDF-tool job the
// service never completes, a reconcile of a large folder with a slowed hasher, an Office export
// that never ends (a LibreOffice stand-in that starts a child of its own and waits), or a
// download the service drips. Then it gets SIGTERM: it and every process below it (browser processes, the
// host, the prompt) are gone within 3 s, it ended by quitting (exit code 0, not by the signal),
// and its state files are whole.
#include "minimaloffice.h"
#include "processtree.h"
#include "softhsmtoken.h"
#include "standinactivation.h"
#include "standinserver.h"
#include "testcertificates.h"
#include "webenginetesting.h"

#include "bridge/webview2widget.h"
#include "shell/appmain.h"
#include "shell/applicationidentity.h"
#include "shell/signappwindow.h"
#include "state/appstate.h"
#include "store/localstore.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>

using namespace WebEngineTesting;

namespace {

// The pin scenario looks for this prompt's process name among the app's descendants.
const char kPrompt[] = ORVANE_BINARY_DIR "/pin-prompt/orvane-sign-pin-prompt";
// The limit applies to the app and to every process below it, both measured from the moment
// SIGTERM is sent.
constexpr int kGoneWithinMs = 3000;
const QString kDemoCode = QStringLiteral("ORV-QUIT-0001");

// --- the program side (--run-app) ---------------------------------------------------------

std::atomic<int> g_hashed{0};

// The reconcile's hasher, slowed down as a slow disk would: a large folder takes long.
QString slowHash(const QString &path)
{
    // Counts hashes so the driver can tell the reconcile has passed 20 files; at 20 ms each, the
    // 2000 files of the reconcile row take about 40 s, far longer than the test waits.
    ++g_hashed;
    QThread::msleep(20);
    return LocalStore::hashFileAt(path);
}

// Waits for the program's window and its workspace page, starts the scenario's call from the
// page, and says "ready" on standard output once the work is under way.
class ScenarioDriver : public QObject
{
public:
    // Polls every 100 ms on the app's event loop, because the window and its workspace page only
    // appear some time after the app starts.
    ScenarioDriver(QString scenario, QString script, QObject *parent)
        : QObject(parent), m_scenario(std::move(scenario)), m_script(std::move(script))
    {
        connect(&m_poll, &QTimer::timeout, this, [this] { step(); });
        m_poll.start(100);
    }

private:
    // Returns the first top-level SignAppWindow, or null while the app has not created one yet.
    SignAppWindow *window() const
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *found = qobject_cast<SignAppWindow *>(widget))
                return found;
        }
        return nullptr;
    }

    // Each poll first waits until the page sets body.dataset.documents to "loaded", then runs the
    // script once, then keeps checking until the work is under way. Polling stops as soon as ready
    // is printed, so the line is written exactly once.
    void step()
    {
        SignAppWindow *main = window();
        if (!main || !main->workspace() || !main->workspace()->page())
            return;
        if (!m_started) {
            if (runJs(main->workspace()->page(), QStringLiteral("document.body && document.body.dataset.documents")).toString()
                != QLatin1String("loaded"))
                return;
            runJs(main->workspace()->page(), m_script);
            m_started = true;
        }
        if (!underWay())
            return;
        m_poll.stop();
        QTextStream(stdout) << "ready\n" << Qt::flush;
    }

    // For pin, the prompt process must be below the app; for reconcile, at least 20 files must
    // have been hashed; for export, the launcher's sleep child must be below the app. Every other
    // scenario counts as under way once its script has run.
    bool underWay() const
    {
        if (m_scenario == QLatin1String("pin"))
            return !processtree::descendantsRunning(QCoreApplication::applicationPid(), QStringLiteral("orvane-sign-pin-prompt")).isEmpty();
        if (m_scenario == QLatin1String("reconcile"))
            return g_hashed.load() >= 20;
        if (m_scenario == QLatin1String("export"))
            return !processtree::descendantsRunning(QCoreApplication::applicationPid(), QStringLiteral("sleep")).isEmpty();
        return true;   // the service's log tells the test when the job or download is under way
    }

    QString m_scenario;
    QString m_script;
    QTimer m_poll;
    bool m_started = false;
};

// runApp sets these before the app starts, and the startup function reads them.
QString g_scenario;
QString g_script;

// Runs when any QCoreApplication is built, so the driver lives inside the real app without
// touching its main. In the test process g_scenario stays empty, so nothing is created there.
void startScenarioDriver()
{
    if (!g_scenario.isEmpty())
        new ScenarioDriver(g_scenario, g_script, QCoreApplication::instance());   // lives as long as the program
}
Q_COREAPP_STARTUP_FUNCTION(startScenarioDriver)

int runApp(int argc, char *argv[])
{
    // argv[2] is the scenario and argv[3] the script in base64, so quotes and spaces survive as a
    // single argument.
    g_scenario = QString::fromLocal8Bit(argv[2]);
    g_script = QString::fromUtf8(QByteArray::fromBase64(argv[3]));
    if (g_scenario == QLatin1String("reconcile"))
        LocalStore::setFileHasherForTesting(slowHash);
    // Only argv[0] is passed on, so the app sees none of the test's own arguments.
    int appArgc = 1;
    return runOrvaneSignApp(appArgc, argv);
}

// --- the test side ------------------------------------------------------------------------

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString catalogueCheck(const QString &path)
{
    QString outcome;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("quit-check"));
        database.setDatabaseName(path);
        if (!database.open())
            return database.lastError().text();
        QSqlQuery query(database);
        outcome = query.exec(QStringLiteral("PRAGMA integrity_check")) && query.next() ? query.value(0).toString()
                                                                                       : query.lastError().text();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("quit-check"));
    return outcome;
}

// Returns true if any logged request has this method and a path containing pathPart.
bool loggedRequest(const QJsonArray &log, const QString &method, const QString &pathPart)
{
    for (const QJsonValue &entry : log) {
        const QJsonObject request = entry.toObject();
        if (request.value(QLatin1String("method")).toString() == method
            && request.value(QLatin1String("path")).toString().contains(pathPart))
            return true;
    }
    return false;
}

}  // namespace

class TestQuitStates : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void sigtermEndsEverythingWithinSeconds_data();
    void sigtermEndsEverythingWithinSeconds();

private:
    QTemporaryDir m_dir;
    testcerts::TestKey m_key{testcerts::KeyType::Rsa};
    StandinServer m_service;
    QJsonObject m_document;
    QJsonObject m_officeDocument;
};

void TestQuitStates::initTestCase()
{
    QVERIFY2(listenOnServicePort(m_service), qPrintable(m_service.errorString()));
    const QJsonObject activation = activateWithStandin(m_service, kDemoCode);
    QVERIFY(activation.value(QLatin1String("ok")).toBool());
    AppState state;
    state.applyActivation(activation, m_dir.filePath(QStringLiteral("Dokumentai")));
    m_document = m_service.createDocument(QStringLiteral("Sutartis"), QStringLiteral("sutartis.pdf"),
                                          QByteArray("%PDF-1.4\n") + QByteArray(4096, 'x') + "\n%%EOF\n");
    m_officeDocument = m_service.createDocument(QStringLiteral("Sąmata"), QStringLiteral("samata.docx"),
                                                minimalDocx({QStringLiteral("Sąmatos projektas")}));
    // LibreOffice as a slow document meets it: a launcher whose office process never ends.
    const QString office = m_dir.filePath(QStringLiteral("soffice"));
    QFile script(office);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The launcher starts sleep 300 in the background and waits for it, so the export never
    // finishes and the sleep becomes a grandchild that the quit must end.
    script.write("#!/bin/sh\nsleep 300 &\nwait\n");
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
    qputenv("ORVANE_SIGN_SOFFICE", QFile::encodeName(office));

    QVERIFY(softhsm::createToken(m_dir.filePath(QStringLiteral("token")), QStringLiteral("orvane-quit")));
    testcerts::CertificateSpec spec;
    spec.commonName = QStringLiteral("Ona Išeinanti");
    spec.keyUsage = QStringLiteral("critical,nonRepudiation");
    QVERIFY(softhsm::importSigner(m_dir.filePath(QStringLiteral("token")), m_key.privateKeyPkcs8Der(), m_key.publicKeyDer(),
                                  testcerts::makeCertificate(m_key, spec), "\x09", "sign"));
    qputenv("ORVANE_SIGN_PKCS11_MODULE", softhsm::kModule);
    qputenv("ORVANE_SIGN_PIN_PROMPT", kPrompt);
    qputenv("ORVANE_PIN_PROMPT_BACKEND", "native");
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
}

// Each row may change faults, the request log or the job mode, so all three are reset before every
// row.
void TestQuitStates::init()
{
    m_service.clearFaults();
    m_service.clearRequestLog();
    m_service.setJobMode(QStringLiteral("complete"));
}

void TestQuitStates::sigtermEndsEverythingWithinSeconds_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("underWayRequest");   // "METHOD path part" the service must have seen first

    // A base64 SHA-256 digest of a fixed string, passed as the digest argument of the bridge's
    // sign call.
    const QByteArray digest = QCryptographicHash::hash("Išeiti", QCryptographicHash::Sha256).toBase64();
    const QString downloadUrl = m_document.value(QLatin1String("latest_version")).toObject().value(QLatin1String("download_url")).toString();
    QTest::newRow("PIN window open")
        << QStringLiteral("pin") << QStringLiteral("window.orvaneUsbBridge.sign({digest: '%1'}); true").arg(QLatin1String(digest))
        << QString();
    // Reconciles the contract written into the root, lists the documents and starts compress on
    // the first one; with job mode wait_pin the job never completes, and its polling request shows
    // that it is under way.
    QTest::newRow("PDF-tool job never completing")
        << QStringLiteral("pdf-job")
        << QStringLiteral("window.orvaneSign.reconcileLocalRoot()"
                          ".then(function () { return window.orvaneSign.listDocuments({}); })"
                          ".then(function (documents) { return window.orvaneSign.runPdfTool(documents[0].id, 'compress', {}); });"
                          " true")
        << QStringLiteral("GET /sign/api/v1/jobs/");
    QTest::newRow("reconcile of a large folder")
        << QStringLiteral("reconcile") << QStringLiteral("window.orvaneSign.reconcileLocalRoot(); true") << QString();
    const QString officeUrl =
        m_officeDocument.value(QLatin1String("latest_version")).toObject().value(QLatin1String("download_url")).toString();
    QTest::newRow("Office export that never ends")
        << QStringLiteral("export")
        << QStringLiteral("window.orvaneSign.renderServerDocumentPreview({downloadUrl: '%1', filename: 'samata.docx'}); true")
               .arg(officeUrl)
        << QString();
    // The download row waits until the service has logged the download request.
    QTest::newRow("dripping download")
        << QStringLiteral("download")
        << QStringLiteral("window.orvaneSign.renderServerDocumentPreview({downloadUrl: '%1', filename: 'sutartis.pdf'}); true")
               .arg(downloadUrl)
        << QStringLiteral("GET /download/");
}

void TestQuitStates::sigtermEndsEverythingWithinSeconds()
{
    QFETCH(QString, scenario);
    QFETCH(QString, script);
    QFETCH(QString, underWayRequest);

    // Each state on a local folder of its own.
    QTemporaryDir root;
    {
        // The local root is set inside its own scope, so this AppState object is gone before the
        // app starts and reads the state.
        AppState state;
        state.setLocalRoot(root.path());
    }
    if (scenario == QLatin1String("pdf-job")) {
        QFile pdf(root.filePath(QStringLiteral("sutartis.pdf")));
        QVERIFY(pdf.open(QIODevice::WriteOnly));
        pdf.write("%PDF-1.4\n% a contract\n%%EOF\n");
        m_service.setJobMode(QStringLiteral("wait_pin"));
    } else if (scenario == QLatin1String("reconcile")) {
        // 20 folders of 100 files each give 2000 files to hash for the slowed hasher.
        for (int folder = 0; folder < 20; ++folder) {
            QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("aplankas-%1").arg(folder))));
            for (int file = 0; file < 100; ++file) {
                QFile text(root.filePath(QStringLiteral("aplankas-%1/dokumentas-%2.txt").arg(folder).arg(file)));
                QVERIFY(text.open(QIODevice::WriteOnly));
                text.write(QByteArray::number(folder * 1000 + file));
            }
        }
    } else if (scenario == QLatin1String("download")) {
        const QUrl download(m_document.value(QLatin1String("latest_version")).toObject().value(QLatin1String("download_url")).toString());
        m_service.queueFault({QStringLiteral("slow_drip"), 0, download.path(), 1, QString(), 200});
    }

    QProcess app;
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Starts this same binary with --run-app, so main hands over to runApp inside the child.
    app.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--run-app"), scenario, QString::fromLatin1(script.toUtf8().toBase64())});
    QVERIFY(app.waitForStarted());
    // If the app is still running when the function leaves, every descendant and then the app
    // itself get SIGKILL, so no process outlives the test.
    auto cleanup = qScopeGuard([&] {
        if (app.state() != QProcess::NotRunning) {
            for (const qint64 pid : processtree::descendantsOf(app.processId()))
                ::kill(pid_t(pid), SIGKILL);
            app.kill();
            app.waitForFinished(5000);
        }
    });
    // Reads standard output line by line until the driver prints "ready", giving up after 60 s.
    QVERIFY2(waitFor(
                 [&] {
                     while (app.canReadLine()) {
                         if (app.readLine().trimmed() == "ready")
                             return true;
                     }
                     app.waitForReadyRead(20);
                     return false;
                 },
                 60000),
             "the work never got under way");
    if (!underWayRequest.isEmpty()) {
        // The method is the text before the first space and the path part is everything after it.
        const QString method = underWayRequest.section(QLatin1Char(' '), 0, 0);
        const QString path = underWayRequest.section(QLatin1Char(' '), 1);
        QVERIFY2(waitFor([&] { return loggedRequest(m_service.requestLog(), method, path); }, 30000),
                 qPrintable(underWayRequest));
        QTest::qWait(300);   // well inside the wait, the poll or the transfer
    }

    // The descendants are collected before SIGTERM, because once the app exits they can no longer
    // be found below it.
    const QList<qint64> below = processtree::descendantsOf(app.processId());
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(app.processId()), SIGTERM);
    // The service answers (and drips) from this thread while the program quits.
    QVERIFY2(waitFor([&] { return app.state() == QProcess::NotRunning; }, kGoneWithinMs), "the program did not end");
    const qint64 programGone = clock.elapsed();
    QList<qint64> outliving;
    // The processes below get whatever time remains of the 3000 ms: if the app ended after 1200 ms
    // they get 1800 ms more, and qMax keeps the value from going negative.
    waitFor([&] {
        outliving.clear();
        for (const qint64 pid : below) {
            if (!processtree::hasEnded(pid))
                outliving.append(pid);
        }
        return outliving.isEmpty();
    }, int(qMax<qint64>(0, kGoneWithinMs - clock.elapsed())));
    QVERIFY2(outliving.isEmpty(), qPrintable(QStringLiteral("%1 outlived the program").arg(processtree::programOf(outliving.value(0)))));
    qInfo("%s: the program ended %lld ms after SIGTERM, everything below it by %lld ms", qPrintable(scenario),
          programGone, clock.elapsed());
    // A normal exit with code 0 shows the app quit through its own handling rather than being
    // killed by the signal.
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);

    // The state files must be whole: device.json still parses with an activation deviceId, and
    // local.db passes the integrity check.
    const QJsonDocument device = QJsonDocument::fromJson(readFile(AppState::appStateDirectory() + QStringLiteral("/device.json")));
    QVERIFY(device.isObject());
    QVERIFY(!device.object().value(QLatin1String("activation")).toObject().value(QLatin1String("deviceId")).toString().isEmpty());
    QCOMPARE(catalogueCheck(AppState::appStateDirectory() + QStringLiteral("/local.db")), QStringLiteral("ok"));
}

int main(int argc, char *argv[])
{
    // With exactly --run-app and two more arguments this binary becomes the app; otherwise it runs
    // the tests.
    if (argc == 4 && qstrcmp(argv[1], "--run-app") == 0)
        return runApp(argc, argv);
    QCoreApplication application(argc, argv);
    applyApplicationIdentity();
    TestQuitStates test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_quitstates.moc"
