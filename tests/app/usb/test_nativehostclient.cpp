// The native host client through the dispatcher, against a scripted fake host and tool that
// sit beside this test program (where the locator looks first): the protocol's happy paths and
// every way a host can misbehave, the request it receives, the busy rule and diagnostics.
#include "bridge/desktopbridge.h"
#include "base/executablelocator.h"
#include "deployment.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "usb/nativehostclient.h"
#include "usb/nativemessagebuffer.h"

#include "bridgeenvelope.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTest>
#include <QtConcurrent>

namespace {

// The page URL every call claims to come from; its origin matches the ORVANE_SIGN_BASE_URL set in
// initTestCase.
const QString kServicePage = QStringLiteral("http://127.0.0.1:8000/sign/app/documents/");

}  // namespace

class TestNativeHostClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void hostBehaviour_data();
    void hostBehaviour();
    void requestArguments_data();
    void requestArguments();
    void maximumFrameIsAccepted();
    void frameBuffer_data();
    void frameBuffer();
    void missingProgramStaysMissing();
    void secondSignIsRefusedWhileTheFirstRuns();
    void diagnostics_data();
    void diagnostics();

private:
    // Runs a bridge method on this thread as though the service page had called it, and returns
    // the envelope that codeOf, messageOf and valueOf read.
    QVariantMap call(const QString &method, const QVariantList &args = {});

    AppState *m_state = nullptr;
    SignUrlPolicy *m_policy = nullptr;
    DesktopBridge *m_bridge = nullptr;
};

void TestNativeHostClient::initTestCase()
{
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
    // The locator looks beside this program first, so a non-empty path means the fake host was
    // found there and every row below talks to it.
    QVERIFY2(!NativeHostClient::hostPath().isEmpty(), "the fake host is built beside the test");
    m_state = new AppState(this);
    m_policy = new SignUrlPolicy(QString(), this);
    m_bridge = new DesktopBridge(m_state, nullptr, m_policy, this);
    // One-second limits keep every timing-out row short, and the expected timeout text in
    // hostBehaviour_data quotes this 1 s.
    NativeHostClient::Limits limits;
    limits.handshake = 1000;
    limits.diagnose = 1000;
    limits.getSigningCertificate = 1000;
    limits.authenticate = 1000;
    limits.signBatch = 1000;
    limits.sign = 8000;   // the busy case holds a sign for 1.5 s
    NativeHostClient::setLimitsForTesting(limits);
}

void TestNativeHostClient::cleanup()
{
    // Unsetting both variables keeps one row's host mode or origin from reaching the next test,
    // and the busy check shows no call left the bridge marked busy.
    qunsetenv("FAKE_NATIVE_HOST_MODE");
    qunsetenv("ORVANE_SIGN_HELPER_ORIGIN");
    QVERIFY(!DesktopBridge::isBusy());
}

QVariantMap TestNativeHostClient::call(const QString &method, const QVariantList &args)
{
    return m_bridge->invoke(method, args, kServicePage);
}

void TestNativeHostClient::hostBehaviour_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("code");      // empty: success
    QTest::addColumn<QString>("message");   // the error's detail, or a member of the result

    // The detail names the 1 s step limit set in initTestCase.
    const QString timeout = QStringLiteral("Native host did not return a frame before timeout (1 s).");
    QTest::newRow("answer") << "echo" << "usb:getSigningCertificate" << "" << "received";
    QTest::newRow("handshake and answer in one burst") << "burst" << "usb:signBatch" << "" << "burst";
    // The fake sends a complete {} frame followed by 1 MiB of stray bytes; the call succeeds on
    // the first frame, and the empty message column skips the member check.
    QTest::newRow("frame longer than announced: its first bytes count")
        << "longer" << "usb:authenticate" << "" << "";
    // No handshake is ever written, so the failure is filed under the handshake code while
    // carrying the timeout text.
    QTest::newRow("never writes") << "silent" << "usb:sign" << "ORVANE_USB_HELPER_INVALID_HANDSHAKE" << timeout;
    // The header announces 100 bytes but only 11 follow, so the request step times out; the code
    // ends in the step's command name.
    QTest::newRow("half a frame") << "half" << "usb:authenticate" << "ORVANE_USB_HELPER_TIMEOUT_authenticate" << timeout;
    // 0x4000001 is 67108865, one byte over 64 MiB; the length alone ends the call with this
    // detail, since the two bytes sent after it could never fill the frame.
    QTest::newRow("length over 64 MiB")
        << "bad-length" << "usb:getSigningCertificate" << "ORVANE_USB_HELPER_TIMEOUT_get-signing-certificate"
        << "Bad native-message frame length: 67108865";
    // The host exits before its handshake, so the code is the handshake's and the detail carries
    // the exit code and the standard-error line.
    QTest::newRow("exits with a line on standard error")
        << "stderr-exit" << "usb:sign" << "ORVANE_USB_HELPER_INVALID_HANDSHAKE"
        << "Native host exited with code 3 before its handshake: token module exploded";
    // A host that ends where its answer was due keeps the timeout code (the page's texts rely on
    // it) but says what happened, at once: usb:sign waits up to 8 s here, the row must end in 4.
    QTest::newRow("exits after the request")
        << "exit-after-request" << "usb:sign" << "ORVANE_USB_HELPER_TIMEOUT_sign"
        << "Native host exited with code 4 before answering: token module failed to initialize";
    // Of the two lines exit-after-request wrote to standard error, only the last appears; here
    // abort() ends the host with signal 6.
    QTest::newRow("crashes after the request")
        << "crash-after-request" << "usb:sign" << "ORVANE_USB_HELPER_TIMEOUT_sign"
        << "Native host was ended by signal 6 (Aborted) before answering: segfault in token module";
    // Part of a frame followed by a clean exit 0 is still filed under the timeout code, with a
    // note that the frame was cut off.
    QTest::newRow("exits in the middle of a frame")
        << "half-then-exit" << "usb:sign" << "ORVANE_USB_HELPER_TIMEOUT_sign"
        << "Native host exited with code 0 before answering, in the middle of a frame.";
    // A zero-length header is refused as an empty frame rather than taken as a body.
    QTest::newRow("empty answer frame")
        << "empty-frame" << "usb:signBatch" << "ORVANE_USB_HELPER_TIMEOUT_sign-batch" << "Native host returned an empty frame.";
    // The "*" message checks only the "CODE: " prefix and leaves the rest of the text unchecked.
    QTest::newRow("answer not JSON") << "not-json" << "usb:sign" << "ORVANE_USB_HELPER_BAD_RESPONSE" << "*";
    QTest::newRow("answer not an object") << "not-object" << "usb:sign" << "ORVANE_USB_HELPER_BAD_RESPONSE" << "*";
    // A host error object passes its own code and message through unchanged.
    QTest::newRow("host error") << "error" << "usb:sign" << "PKCS11_TOKEN_NOT_PRESENT" << "No card or token detected.";
    // An empty error object falls back to a generic code and message.
    QTest::newRow("host error without members") << "empty-error" << "usb:sign" << "ORVANE_USB_HELPER_ERROR"
                                                << "Orvane Sign native host returned an error.";
    // For an unknown method the message is the method name alone, which hostBehaviour checks
    // separately.
    QTest::newRow("unknown usb method") << "echo" << "usb:format" << "ORVANE_SIGN_BRIDGE_METHOD_UNKNOWN" << "";
}

void TestNativeHostClient::hostBehaviour()
{
    QFETCH(QString, mode);
    QFETCH(QString, method);
    QFETCH(QString, code);
    QFETCH(QString, message);
    qputenv("FAKE_NATIVE_HOST_MODE", mode.toUtf8());

    QElapsedTimer timer;
    timer.start();
    // Every row gets the same object argument; requestArguments shows which methods pass it on.
    const QVariantMap result = call(method, {QVariantMap{{QStringLiteral("digest"), QStringLiteral("AAEC")}}});
    // Every failure ends within the step's limit (1 s here) plus the kill.
    QVERIFY2(timer.elapsed() < 4000, qPrintable(QString::number(timer.elapsed())));
    // An empty code marks a success row; a non-empty message then names a member that the result's
    // value must contain.
    if (code.isEmpty()) {
        QVERIFY2(result.value(QStringLiteral("ok")).toBool(), qPrintable(messageOf(result)));
        if (!message.isEmpty())
            QVERIFY(valueOf(result).contains(message));
        return;
    }
    QCOMPARE(codeOf(result), code);
    // Thrown failures reach the page as "CODE: detail", so the page's message table sees the code.
    if (code == QLatin1String("ORVANE_SIGN_BRIDGE_METHOD_UNKNOWN"))
        QCOMPARE(messageOf(result), method);
    else if (message != QLatin1String("*"))
        QCOMPARE(messageOf(result), code + QStringLiteral(": ") + message);
    else
        QVERIFY(messageOf(result).startsWith(code + QStringLiteral(": ")));
}

void TestNativeHostClient::requestArguments_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariant>("argument");
    QTest::addColumn<QByteArray>("originVariable");   // "-" leaves it unset
    QTest::addColumn<QByteArray>("request");

    // The origin sent whenever ORVANE_SIGN_HELPER_ORIGIN is unset or blank.
    const QByteArray portal = Deployment::kPortalOrigin;
    const QVariantMap digest{{QStringLiteral("digest"), QStringLiteral("AAEC")},
                             {QStringLiteral("origin"), QStringLiteral("https://evil.example")}};
    // The caller's own origin member is overwritten, and the expected JSON lists keys in sorted
    // order: arguments before command, digest before origin.
    QTest::newRow("object argument, caller's origin replaced")
        << "usb:sign" << QVariant(digest) << QByteArray("-")
        << R"({"arguments":{"digest":"AAEC","origin":")" + portal + R"("},"command":"sign"})";
    // A text argument is not an object, so its content is dropped and only the origin is sent.
    QTest::newRow("text argument sends only the origin")
        << "usb:sign" << QVariant(QStringLiteral("AAEC")) << QByteArray("-")
        << R"({"arguments":{"origin":")" + portal + R"("},"command":"sign"})";
    // The certificate request never forwards the caller's argument, and the origin variable is
    // used after its spaces are trimmed.
    QTest::newRow("certificate request drops the caller's argument")
        << "usb:getSigningCertificate" << QVariant(digest) << QByteArray(" https://portal.test ")
        << QByteArray(R"({"arguments":{"origin":"https://portal.test"},"command":"get-signing-certificate"})");
    // A variable holding only spaces counts as unset, so the portal origin is sent.
    QTest::newRow("origin variable of spaces uses the portal origin")
        << "usb:authenticate" << QVariant(QVariantMap{{QStringLiteral("challenge"), QStringLiteral("Y2g=")}})
        << QByteArray("   ")
        << R"({"arguments":{"challenge":"Y2g=","origin":")" + portal + R"("},"command":"authenticate"})";
}

void TestNativeHostClient::requestArguments()
{
    QFETCH(QString, method);
    QFETCH(QVariant, argument);
    QFETCH(QByteArray, originVariable);
    QFETCH(QByteArray, request);
    // "-" leaves the variable as cleanup left it: unset.
    if (originVariable != "-")
        qputenv("ORVANE_SIGN_HELPER_ORIGIN", originVariable);

    const QVariantMap result = call(method, {argument});
    QVERIFY2(result.value(QStringLiteral("ok")).toBool(), qPrintable(messageOf(result)));
    // The echo host wraps the exact request it read under "received", so this is what reached the
    // host.
    const QJsonObject received = QJsonObject::fromVariantMap(valueOf(result)).value(QLatin1String("received")).toObject();
    QCOMPARE(received, QJsonDocument::fromJson(request).object());
    // The client writes the same bytes as the serialiser: compact, keys in order.
    QCOMPARE(NativeHostClient::requestBody(NativeHostClient::commandFor(method).name,
                                           NativeHostClient::commandFor(method).sendsCallerArguments ? argument : QVariant()),
             request);
}

// The fake's body adds 10 bytes of JSON around the padding, making it exactly 0x4000000 bytes, the
// largest length the client accepts.
void TestNativeHostClient::maximumFrameIsAccepted()
{
    qputenv("FAKE_NATIVE_HOST_MODE", "max-length");
    const QVariantMap result = call(QStringLiteral("usb:sign"));
    QVERIFY2(result.value(QStringLiteral("ok")).toBool(), qPrintable(messageOf(result)));
    QCOMPARE(valueOf(result).value(QStringLiteral("pad")).toString().size(), 0x4000000 - 10);
}

void TestNativeHostClient::frameBuffer_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("takes");   // "frame:<body>", "incomplete", "bad:<length>"

    // take() returns one frame per call, then Incomplete once the buffer is empty.
    QTest::newRow("two frames in one read") << NativeMessageBuffer::frame("{}") + NativeMessageBuffer::frame("[1]")
                                            << QStringList{"frame:{}", "frame:[1]", "incomplete"};
    // Three bytes are not yet a full four-byte header.
    QTest::newRow("header only") << QByteArray("\x05\x00\x00", 3) << QStringList{"incomplete"};
    // The header announces 3 bytes and only 2 follow.
    QTest::newRow("body short by one") << QByteArray("\x03\x00\x00\x00{}", 6) << QStringList{"incomplete"};
    // The length is little-endian: bytes 01 00 00 04 read as 0x04000001 = 67108865, refused as
    // soon as the header is complete.
    QTest::newRow("64 MiB + 1 announced") << QByteArray("\x01\x00\x00\x04", 4) << QStringList{"bad:67108865"};
    // 0x04000000 is accepted as a length, so the buffer waits for its body.
    QTest::newRow("64 MiB announced waits for its body") << QByteArray("\x00\x00\x00\x04", 4) << QStringList{"incomplete"};
    // 0xffffffff is reported as 4294967295, with no sign or wrap-around.
    QTest::newRow("largest header value") << QByteArray("\xff\xff\xff\xff", 4) << QStringList{"bad:4294967295"};
}

void TestNativeHostClient::frameBuffer()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, takes);
    NativeMessageBuffer buffer;
    buffer.append(bytes);
    for (const QString &expected : takes) {
        QByteArray body;
        quint32 badLength = 0;
        switch (buffer.take(&body, &badLength)) {
        case NativeMessageBuffer::Take::Frame:
            QCOMPARE(QStringLiteral("frame:") + QString::fromUtf8(body), expected);
            break;
        case NativeMessageBuffer::Take::Incomplete:
            QCOMPARE(QStringLiteral("incomplete"), expected);
            break;
        case NativeMessageBuffer::Take::BadLength:
            QCOMPARE(QStringLiteral("bad:%1").arg(badLength), expected);
            break;
        }
    }
}

void TestNativeHostClient::missingProgramStaysMissing()
{
    // The process id makes the name unique to this run, so no such file exists before the first
    // lookup.
    const QString name = QStringLiteral("orvane-late-tool-%1").arg(QCoreApplication::applicationPid());
    const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
    QVERIFY(ExecutableLocator::locate(name).isEmpty());
    QFile late(path);
    QVERIFY(late.open(QIODevice::WriteOnly));
    late.close();
    // The answer is taken before the file is removed and checked after, so a failing check still
    // leaves nothing behind.
    const bool stillMissing = ExecutableLocator::locate(name).isEmpty();
    QFile::remove(path);
    QVERIFY(stillMissing);
}

void TestNativeHostClient::secondSignIsRefusedWhileTheFirstRuns()
{
    qputenv("FAKE_NATIVE_HOST_MODE", "slow");
    // The first sign runs on a pool thread against a clone of the bridge's setup; the slow host
    // holds it for 1.5 s, well inside the 8 s sign limit.
    QFuture<QVariantMap> first = QtConcurrent::run([this] {
        return DesktopBridge::invokeOnClone(m_bridge->cloneSetup(), QStringLiteral("usb:sign"), {}, kServicePage);
    });
    // Waiting for the busy flag ensures the second call starts while the first is still inside the
    // host.
    QTRY_VERIFY(DesktopBridge::isBusy());
    const QVariantMap second = call(QStringLiteral("usb:sign"));
    QCOMPARE(codeOf(second), QStringLiteral("ORVANE_USB_BRIDGE_BUSY"));
    QCOMPARE(messageOf(second), QStringLiteral("Orvane Sign is still processing the previous desktop request."));
    // The busy rule turns away a second sign but not usb:isAvailable, which still answers true.
    const QVariantMap available = call(QStringLiteral("usb:isAvailable"));
    QVERIFY(available.value(QStringLiteral("ok")).toBool());
    QCOMPARE(available.value(QStringLiteral("value")).toBool(), true);
    // Joining the first call before the test ends lets cleanup find the bridge no longer busy.
    first.waitForFinished();
    QVERIFY2(first.result().value(QStringLiteral("ok")).toBool(), qPrintable(messageOf(first.result())));
}

void TestNativeHostClient::diagnostics_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("failure");              // the failure member's message; empty: none
    QTest::addColumn<QStringList>("standardError");    // its first lines of standard error
    QTest::addColumn<QStringList>("standardOutput");   // its first lines of output, for a non-object

    // The name of the member the client adds when the tool fails.
    const QString failureMember = QString::fromLatin1(NativeHostClient::kToolFailureMember);
    // Keys are compared sorted; orvaneRuntime is added by the client to the tool's own pcsc and
    // readers.
    QTest::newRow("report") << "diag-json" << "" << QStringList{"orvaneRuntime", "pcsc", "readers"} << ""
                            << QStringList() << QStringList();
    // Text output is not merged into the report; its lines come back under standardOutput in the
    // failure member.
    QTest::newRow("output not JSON")
        << "diag-text" << "" << QStringList{"orvaneRuntime", failureMember} << "Its output is not a JSON object."
        << QStringList() << QStringList{"pcscd is not running"};
    // A valid report followed by exit code 3 keeps the report's members and adds the failure, with
    // both standard-error lines.
    QTest::newRow("report, then an error exit")
        << "diag-exit" << "" << QStringList{"orvaneRuntime", failureMember, "pcsc", "readers"}
        << "The diagnostics tool exited with code 3."
        << QStringList{"p11-kit: module failed to initialize", "second line"} << QStringList();
    // A crash reports the signal and the non-JSON output together in one message.
    QTest::newRow("crash after printing garbage")
        << "diag-crash" << "" << QStringList{"orvaneRuntime", failureMember}
        << "The diagnostics tool was ended by signal 6 (Aborted). Its output is not a JSON object."
        << QStringList{"double free detected"} << QStringList{"loading modules"};
    // diag-hang sleeps forever, so the 1 s diagnose limit ends the call with a timeout code and no
    // report.
    QTest::newRow("never finishes") << "diag-hang" << "ORVANE_USB_HELPER_TIMEOUT_diagnose" << QStringList() << ""
                                    << QStringList() << QStringList();
}

void TestNativeHostClient::diagnostics()
{
    QFETCH(QString, mode);
    QFETCH(QString, code);
    QFETCH(QStringList, keys);
    QFETCH(QString, failure);
    QFETCH(QStringList, standardError);
    QFETCH(QStringList, standardOutput);
    qputenv("FAKE_NATIVE_HOST_MODE", mode.toUtf8());
    const QVariantMap result = call(QStringLiteral("usb:diagnose"));
    if (!code.isEmpty()) {
        QCOMPARE(codeOf(result), code);
        QCOMPARE(messageOf(result), code + QStringLiteral(": Diagnostics timed out."));
        return;
    }
    QStringList found = valueOf(result).keys();
    found.sort();
    QCOMPARE(found, keys);
    const QVariantMap runtime = valueOf(result).value(QStringLiteral("orvaneRuntime")).toMap();
    QCOMPARE(runtime.value(QStringLiteral("helperAvailable")).toBool(), true);
    // The runtime path is the folder of this test program, where the fake tool sits.
    QCOMPARE(runtime.value(QStringLiteral("helperRuntimePath")).toString(), QCoreApplication::applicationDirPath());
    if (failure.isEmpty())
        return;
    const QVariantMap reported = valueOf(result).value(QLatin1String(NativeHostClient::kToolFailureMember)).toMap();
    QCOMPARE(reported.value(QStringLiteral("message")).toString(), failure);
    QCOMPARE(reported.value(QStringLiteral("standardError")).toStringList(), standardError);
    QCOMPARE(reported.value(QStringLiteral("standardOutput")).toStringList(), standardOutput);
    // Only the crash row reports a signal; the others report an exit code, 0 for diag-text, whose
    // tool exits normally.
    if (mode == QLatin1String("diag-crash"))
        QCOMPARE(reported.value(QStringLiteral("signal")).toInt(), 6);
    else
        QCOMPARE(reported.value(QStringLiteral("exitCode")).toInt(), mode == QLatin1String("diag-exit") ? 3 : 0);
}

QTEST_GUILESS_MAIN(TestNativeHostClient)
#include "test_nativehostclient.moc"
