// Nothing outlives its caller: the real orvane-sign-native-host asks the real
// orvane-sign-pin-prompt for a SoftHSM2 token's PIN (the prompt window stays open, nobody types),
// and then its caller goes away in each of the ways it can: the host is killed, told to end,
// its caller hangs up its input, or the app that runs the call is killed. The host and its
// prompt are gone within 2 s every time. The test program sits beside the host (build/app),
// where the app's client looks for it.
#include "nativehostrun.h"
#include "processtree.h"
#include "softhsmtoken.h"
#include "testcertificates.h"

#include "usb/nativehostclient.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace nativehosttest;

namespace {

const char kPrompt[] = ORVANE_BINARY_DIR "/pin-prompt/orvane-sign-pin-prompt";
const QString kPromptProgram = QStringLiteral("orvane-sign-pin-prompt");
const QString kHostProgram = QStringLiteral("orvane-sign-native-host");
// How long the host and the prompt may take to go.
constexpr int kGoneWithinMs = 2000;

QJsonObject signRequest()
{
    const QByteArray digest = QCryptographicHash::hash("Sutartis", QCryptographicHash::Sha256);
    return QJsonObject{{"digest", QString::fromLatin1(digest.toBase64())}, {"origin", "https://portal.orvane.example"}};
}

// The one process below `pid` that runs `program`, once it is there (0 when it never comes).
qint64 waitForDescendant(qint64 pid, const QString &program)
{
    qint64 found = 0;
    processtree::waitUntil(
        [&] {
            const QList<qint64> running = processtree::descendantsRunning(pid, program);
            found = running.isEmpty() ? 0 : running.first();
            return found != 0;
        },
        30000);
    return found;
}

}  // namespace

class TestPromptLifetime : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void hostEndsWithItsCaller_data();
    void hostEndsWithItsCaller();
    void killedAppLeavesNoHostOrPrompt();

private:
    QTemporaryDir m_token;
    testcerts::TestKey m_key{testcerts::KeyType::Rsa};
};

void TestPromptLifetime::initTestCase()
{
    QVERIFY(softhsm::createToken(m_token.path(), QStringLiteral("orvane-lifetime")));
    testcerts::CertificateSpec spec;
    spec.commonName = QStringLiteral("Ona Laukianti");
    spec.keyUsage = QStringLiteral("critical,nonRepudiation");
    QVERIFY(softhsm::importSigner(m_token.path(), m_key.privateKeyPkcs8Der(), m_key.publicKeyDer(),
                                  testcerts::makeCertificate(m_key, spec), "\x05", "sign"));
    // The real prompt, its native dialog on the offscreen platform: a window nobody answers.
    qputenv("ORVANE_SIGN_PKCS11_MODULE", softhsm::kModule);
    qputenv("ORVANE_SIGN_PIN_PROMPT", kPrompt);
    qputenv("ORVANE_PIN_PROMPT_BACKEND", "native");
}

void TestPromptLifetime::hostEndsWithItsCaller_data()
{
    QTest::addColumn<QString>("callerGoes");
    QTest::addColumn<int>("hostSignal");     // the signal that ended the host, 0 for an exit
    QTest::addColumn<int>("hostExitCode");   // when it exited

    QTest::newRow("host killed") << QStringLiteral("kill") << int(SIGKILL) << 0;
    QTest::newRow("host told to end") << QStringLiteral("terminate") << int(SIGTERM) << 0;
    QTest::newRow("host interrupted") << QStringLiteral("interrupt") << int(SIGINT) << 0;
    QTest::newRow("caller hangs up the host's input") << QStringLiteral("hang up") << 0 << 3;
}

void TestPromptLifetime::hostEndsWithItsCaller()
{
    QFETCH(QString, callerGoes);
    QFETCH(int, hostSignal);
    QFETCH(int, hostExitCode);

    QProcess host;
    host.start(QString::fromLatin1(kHost), QStringList());
    QVERIFY(host.waitForStarted());
    const QJsonObject request{{"arguments", signRequest()}, {"command", "sign"}};
    host.write(frame(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    QVERIFY(host.waitForBytesWritten(5000));
    const qint64 prompt = waitForDescendant(host.processId(), kPromptProgram);
    QVERIFY2(prompt != 0, host.readAllStandardError().constData());

    QElapsedTimer clock;
    clock.start();
    if (callerGoes == QLatin1String("kill"))
        ::kill(pid_t(host.processId()), SIGKILL);
    else if (callerGoes == QLatin1String("terminate"))
        ::kill(pid_t(host.processId()), SIGTERM);
    else if (callerGoes == QLatin1String("interrupt"))
        ::kill(pid_t(host.processId()), SIGINT);
    else
        host.closeWriteChannel();

    QVERIFY(host.waitForFinished(kGoneWithinMs));
    QVERIFY2(processtree::stillRunningAfter({prompt}, kGoneWithinMs - int(clock.elapsed())).isEmpty(),
             "the PIN prompt outlived its host");
    qInfo("host and prompt gone after %lld ms", clock.elapsed());
    if (hostSignal != 0) {
        QCOMPARE(host.exitStatus(), QProcess::CrashExit);
        QCOMPARE(host.exitCode(), hostSignal);
    } else {
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), hostExitCode);
    }
}

void TestPromptLifetime::killedAppLeavesNoHostOrPrompt()
{
    // This program again, as the app: its client runs "usb:sign" through the host.
    QProcess app;
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--sign-as-the-app")});
    QVERIFY(app.waitForStarted());
    const qint64 prompt = waitForDescendant(app.processId(), kPromptProgram);
    QVERIFY(prompt != 0);
    const QList<qint64> left = processtree::descendantsOf(app.processId());
    QVERIFY(std::any_of(left.begin(), left.end(), [](qint64 pid) { return processtree::programOf(pid) == kHostProgram; }));

    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(app.processId()), SIGKILL);
    QVERIFY(app.waitForFinished(kGoneWithinMs));
    const QList<qint64> outliving = processtree::stillRunningAfter(left, kGoneWithinMs);
    QVERIFY2(outliving.isEmpty(), qPrintable(QStringLiteral("%1 outlived the app").arg(processtree::programOf(outliving.value(0)))));
    qInfo("host and prompt gone %lld ms after the app was killed", clock.elapsed());
}

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--sign-as-the-app") == 0) {
        QCoreApplication application(argc, argv);
        try {
            NativeHostClient::call(NativeHostClient::commandFor(QStringLiteral("usb:sign")), signRequest().toVariantMap());
        } catch (const std::exception &) {
        }
        return 0;
    }
    QCoreApplication application(argc, argv);
    TestPromptLifetime test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_promptlifetime.moc"
