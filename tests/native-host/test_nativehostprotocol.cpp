// The native host's framing and request checks, without a token: handshake, frame limits,
// malformed requests, unknown commands and the origin rule.
#include "nativehostrun.h"
#include "originpolicy.h"

#include <QtTest>

using namespace nativehosttest;

class TestNativeHostProtocol : public QObject {
    Q_OBJECT

private:
    // No module, so nothing a request could reach ever touches a token.
    static QProcessEnvironment environment()
    {
        // Both paths point nowhere. A request that passes every protocol check therefore ends in
        // the missing-middleware error instead of touching a token, and handshakeThenOneResponse
        // expects exactly that code.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVANE_SIGN_PKCS11_MODULE", "/nonexistent/module.so");
        environment.insert("ORVANE_SIGN_PIN_PROMPT", "/nonexistent/prompt");
        return environment;
    }

private slots:
    void handshakeThenOneResponse()
    {
        const HostRun run = runCommand("get-signing-certificate", {{"origin", "https://portal.orvane.example"}}, environment());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.frames.size(), 2);
        // Compared byte for byte, so key order, spacing and the version macro spliced into the
        // literal must all match exactly.
        QCOMPARE(run.frames.first(),
                 QByteArray("{\"component\":\"orvane-sign-native-host\",\"protocol\":1,\"version\":\"" ORVANE_VERSION "\"}"));
        QCOMPARE(run.response.value("error").toObject().value("code").toString(), "ERR_ORVANE_MIDDLEWARE_MISSING");
    }

    void badFrames_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("messagePart");

        // 0x4000001 is 67108865, one more than the 64 MiB limit of 0x4000000. Only the 4-byte
        // header is sent, and the message must name the announced length.
        QByteArray tooLong(4, '\0');
        qToLittleEndian<quint32>(0x4000001, tooLong.data());
        QTest::newRow("length above 64 MiB") << tooLong << "ERR_ORVANE_BAD_REQUEST" << "67108865";
        QByteArray limit(4, '\0');
        qToLittleEndian<quint32>(0x4000000, limit.data());
        // A length exactly at the limit is accepted as a header. The failure comes from the body
        // ending after 5 bytes: runHost finds no whole frame, so it closes stdin at once.
        QTest::newRow("64 MiB announced, 5 bytes sent") << limit + "{\"a\":" << "ERR_ORVANE_BAD_REQUEST" << "ended before";
        // A header announcing zero bytes.
        QTest::newRow("empty frame") << QByteArray(4, '\0') << "ERR_ORVANE_BAD_REQUEST" << "empty";
        QTest::newRow("not JSON") << frame("{command") << "ERR_ORVANE_BAD_REQUEST" << "JSON object";
        QTest::newRow("JSON array") << frame("[1]") << "ERR_ORVANE_BAD_REQUEST" << "JSON object";
        QTest::newRow("no command") << frame("{\"arguments\":{}}") << "ERR_ORVANE_BAD_REQUEST" << "no command";
        QTest::newRow("arguments a string")
            << frame("{\"arguments\":\"x\",\"command\":\"sign\"}") << "ERR_ORVANE_BAD_REQUEST" << "arguments";
        QTest::newRow("unknown command")
            << frame("{\"arguments\":{\"origin\":\"https://a.example\"},\"command\":\"list\"}") << "ERR_ORVANE_BAD_REQUEST"
            << "Unknown command list";
    }

    void badFrames()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, code);
        QFETCH(QString, messagePart);
        // runHost sends the raw bytes, so malformed headers reach the host unchanged.
        const HostRun run = runHost(input, environment());
        // Even bad input yields the handshake plus exactly one error frame.
        QCOMPARE(run.frames.size(), 2);
        const QJsonObject error = run.response.value("error").toObject();
        QCOMPARE(error.value("code").toString(), code);
        // The detail alone: the app puts the code in front of it.
        const QString message = error.value("message").toString();
        // The message must carry only the detail; a message starting with the code would be shown
        // twice by the app.
        QVERIFY2(!message.isEmpty() && !message.startsWith(code), qPrintable(message));
        QVERIFY2(error.value("message").toString().contains(messagePart), qPrintable(error.value("message").toString()));
    }

    void callerGoneBeforeRequest()
    {
        // With empty input, runHost closes stdin immediately. The host writes only its handshake
        // and exits 0.
        const HostRun run = runHost(QByteArray(), environment());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.frames.size(), 1);
    }

    void origins_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << "https://portal.orvane.example" << true;
        QTest::newRow("https with port") << "https://sign.orvane.example:8443" << true;
        QTest::newRow("local 127.0.0.1 with port") << "http://127.0.0.1:8000" << true;
        QTest::newRow("localhost with port") << "http://localhost:5173" << true;
        QTest::newRow("plain http elsewhere") << "http://sign.orvane.example" << false;
        QTest::newRow("local without port") << "http://127.0.0.1" << false;
        // The host name only starts with localhost, so it must not count as local.
        QTest::newRow("localhost lookalike") << "http://localhost.evil.example:80" << false;
        QTest::newRow("path after origin") << "https://portal.orvane.example/sign" << false;
        QTest::newRow("user information") << "https://user@portal.orvane.example" << false;
        QTest::newRow("port out of range") << "https://portal.orvane.example:70000" << false;
        QTest::newRow("file scheme") << "file:///etc/passwd" << false;
        QTest::newRow("empty") << "" << false;
    }

    void origins()
    {
        QFETCH(QString, origin);
        QFETCH(bool, allowed);
        // The policy function is checked directly first, then through a full host run.
        QCOMPARE(orvane::nativehost::isAllowedOrigin(origin.toStdString()), allowed);
        // The host refuses a forbidden origin before it loads any module.
        const HostRun run = runCommand("sign", {{"origin", origin}, {"digest", QString(QByteArray(32, 'x').toBase64())}},
                                       environment());
        const QString code = run.response.value("error").toObject().value("code").toString();
        // ORIGIN_FORBIDDEN must appear exactly when the origin is refused, not merely for refused
        // ones.
        QCOMPARE(code == QLatin1String("ERR_ORVANE_ORIGIN_FORBIDDEN"), !allowed);
    }
};

QTEST_GUILESS_MAIN(TestNativeHostProtocol)
#include "test_nativehostprotocol.moc"
