// orvane-cng-host against a SoftHSM2 token made for the test (softhsmtoken.h): listing order and
// filters, and signatures that OpenSSL verifies against the certificates' public keys.
#include "envelope.h"
#include "frame.h"
#include "softhsmtoken.h"
#include "testcertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

using testcerts::CertificateSpec;
using testcerts::KeyType;
using testcerts::TestKey;

#include "frametesting.h"

namespace {

using softhsm::kModule;
using softhsm::kUserPin;
const char kHost[] = ORVANE_BINARY_DIR "/cng-host/orvane-cng-host";
const char kFakePrompt[] = ORVANE_BINARY_DIR "/tests/support/fake-pin-prompt";

// Lets the tests write JSON with single quotes: every ' becomes ", so json("{'a':1}") gives
// {"a":1}. Text passed through it therefore cannot contain a literal apostrophe.
QByteArray json(const char *text)
{
    return QByteArray(text).replace('\'', '"');
}

using frametest::frame;
using frametest::framesIn;

// One certificate on the test token. Its private key, public key and certificate objects are all
// imported under the same id and label. der stays empty until initTestCase makes the certificate.
struct Fixture {
    QString subject;
    KeyType keyType;
    std::optional<QString> keyUsage;
    bool expired;
    QByteArray id;
    QString label;
    QByteArray der;
    // SoftHSM2 hides private keys until login; the public key shows the key before it.
    bool privateKey = true;
    // Lima keeps its private key but drops the public key, so the key is unseen before login. Kilo
    // drops both, so its certificate has no key at all.
    bool publicKey = true;
};

// Builds a repeatable fake digest of the length the named hash gives: 32 bytes for SHA-256, 48 for
// SHA-384 and 64 for any other name. It appends sha256(seed + current length in decimal) until it
// is long enough, then cuts. Example: SHA-384 with seed "x" joins sha256("x0") and sha256("x32")
// into 64 bytes and keeps 48. Different seeds give different digests of the same length.
QByteArray digestFor(const QString &hashFunction, const QByteArray &seed)
{
    const int size = hashFunction == QLatin1String("SHA-256") ? 32 : hashFunction == QLatin1String("SHA-384") ? 48 : 64;
    QByteArray digest;
    while (digest.size() < size)
        digest += testcerts::sha256(seed + QByteArray::number(digest.size()));
    return digest.left(size);
}

}  // namespace

// One token is created in initTestCase and shared by every test. Each test then starts a fresh
// host process against it through runHost.
class TestCngHostSoftHsm : public QObject {
    Q_OBJECT

private:
    // Holds the SoftHSM2 token, the OpenSC debug config and the log of PIN prompt requests. It is
    // removed when the test object goes away.
    QTemporaryDir m_dir;
    // Every RSA fixture shares m_rsa and every EC fixture shares m_ec. Certificates of the same
    // key type therefore have the same public key and differ only in their DER and thumbprint.
    TestKey m_rsa{KeyType::Rsa};
    TestKey m_ec{KeyType::Ec};
    QList<Fixture> m_fixtures;
    // Read by runHost. Only the listing test turns it on, for one data row.
    bool m_middlewareDebugOnStdout = false;

    // OpenSC (loaded through p11-kit beside SoftHSM2) with its debug log on standard output, as
    // a user may have set it: every module call prints lines there.
    QString writeOpenScDebugConfig()
    {
        QFile conf(m_dir.filePath("opensc-debug.conf"));
        if (conf.open(QIODevice::WriteOnly))
            conf.write("app default {\n  debug = 3;\n  debug_file = stdout;\n}\n");
        return conf.fileName();
    }

    // Linear search by subject. A subject with no fixture stops the whole run through qFatal,
    // since no reference could be returned.
    const Fixture &fixture(const QString &subject) const
    {
        for (const Fixture &candidate : m_fixtures) {
            if (candidate.subject == subject)
                return candidate;
        }
        qFatal("no fixture %s", qPrintable(subject));
    }

    // Imports one object ("privkey", "pubkey" or "cert") into the token under the fixture's id and
    // label.
    bool import(const QByteArray &der, const char *type, const Fixture &fixture)
    {
        return softhsm::importObject(m_dir.path(), der, type, fixture.id, fixture.label);
    }

    // Runs the host with the fake PIN prompt answering `promptAnswer`.
    QByteArray runHost(const QStringList &arguments, const QByteArray &input, const QString &promptAnswer,
                       int *exitCode = nullptr)
    {
        // The host's PIN prompt is pointed at the fake prompt, told how to answer through
        // ORVANE_FAKE_PROMPT_ANSWER. The tests read prompt-requests.log to learn whether a prompt
        // was started and what it was asked.
        QProcess host;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVANE_CNG_PIN_PROMPT", kFakePrompt);
        environment.insert("ORVANE_FAKE_PROMPT_ANSWER", promptAnswer);
        environment.insert("ORVANE_FAKE_PROMPT_REQUEST_LOG", m_dir.filePath("prompt-requests.log"));
        if (m_middlewareDebugOnStdout)
            environment.insert("OPENSC_CONF", writeOpenScDebugConfig());
        host.setProcessEnvironment(environment);
        host.start(kHost, arguments);
        // Closing the write channel gives the host end of input after the request frames.
        host.write(input);
        host.closeWriteChannel();
        // After 30 seconds the text "timed out" is returned, which fails any comparison, and
        // *exitCode keeps the caller's value. Only standard output is returned; standard error is
        // ignored.
        if (!host.waitForFinished(30000))
            return QByteArray("timed out");
        if (exitCode != nullptr)
            *exitCode = host.exitCode();
        return host.readAllStandardOutput();
    }

    // Frames a cng.sign request with id sign-1 around the given payload, as the host reads it on
    // --stdio.
    QByteArray signRequest(const QByteArray &payload)
    {
        return frame(json("{'schemaVersion':'0.1.0','kind':'request','id':'sign-1','type':'cng.sign','payload':") + payload + '}');
    }

    // The expected response envelope. correlationId echoes the sign-1 id of signRequest. It is
    // left unframed because framesIn yields frame bodies.
    static QByteArray signResponse(const QByteArray &signResultJson)
    {
        return json("{'schemaVersion':'0.1.0','kind':'response','id':'cng-host-response','correlationId':'sign-1',"
                    "'type':'cng.sign','source':'cng-host','payload':")
            + signResultJson + '}';
    }

    // The exact sign-result text, with its field order fixed. Comparisons are byte for byte, so
    // order and empty strings matter. Failure rows pass "" for fields the host leaves empty.
    static QByteArray signResultJson(bool ok, const QByteArray &thumbprint, const QString &hashFunction,
                                     const char *algorithm, const QByteArray &signatureHex, const char *code = "",
                                     const char *message = "")
    {
        return json("{'ok':") + (ok ? "true" : "false") + json(",'certificateThumbprintHex':'") + thumbprint
            + json("','hashFunction':'") + hashFunction.toLatin1() + json("','keyAlgorithm':'") + algorithm
            + json("','signatureHex':'") + signatureHex + json("','errorCode':'") + code + json("','errorMessage':'")
            + message + json("'}");
    }

    // The signatureHex value of a sign-result text, found by position of its key.
    static QByteArray signatureHexIn(const QByteArray &text)
    {
        // The signature cannot be written into the expected text ahead of time. Instead it is
        // copied from the answer, the rest of the text is compared exactly, and the signature is
        // then checked by verification.
        const QByteArray key = json("'signatureHex':'");
        const int start = text.indexOf(key);
        if (start < 0)
            return {};
        const int from = start + key.size();
        // Takes the text from the end of the key up to the next double quote.
        return text.mid(from, text.indexOf('"', from) - from);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QFile::exists(kModule));
        // Creates the token labelled orvane-test, the name that shows up in container names and in
        // the prompt request.
        QVERIFY(softhsm::createToken(m_dir.path(), "orvane-test"));

        // Ids run from 1 to 9. Labels starting with "usb" are the ones the listing expects to be
        // smartcardLike.
        m_fixtures = {
            {"Delta RSA", KeyType::Rsa, QString("critical,digitalSignature"), false, "\x01", "delta", {}},
            {"Bravo EC", KeyType::Ec, QString("nonRepudiation"), false, "\x02", "bravo", {}},
            {"Charlie Expired", KeyType::Rsa, QString("digitalSignature"), true, "\x03", "charlie", {}},
            {"Echo Encipher", KeyType::Ec, QString("keyEncipherment"), false, "\x04", "echo", {}},
            {"Alpha", KeyType::Ec, std::nullopt, false, "\x05", "alpha", {}},
            {"Zulu Token", KeyType::Ec, QString("digitalSignature"), false, "\x06", "usb-zulu", {}},
            {"Yankee Token", KeyType::Ec, QString("digitalSignature"), false, "\x07", "usb-yankee", {}},
            {"Kilo No Key", KeyType::Ec, QString("digitalSignature"), false, "\x08", "kilo", {}, false, false},
            {"Lima Hidden Key", KeyType::Ec, QString("digitalSignature"), false, "\x09", "lima", {}, true, false},
        };
        for (Fixture &entry : m_fixtures) {
            const TestKey &key = entry.keyType == KeyType::Rsa ? m_rsa : m_ec;
            CertificateSpec spec;
            spec.commonName = entry.subject;
            spec.keyUsage = entry.keyUsage;
            // An expired certificate is valid from 30 days ago until one day ago.
            if (entry.expired) {
                spec.notBeforeOffsetSeconds = -30 * 24 * 3600;
                spec.notAfterOffsetSeconds = -24 * 3600;
            }
            // Each certificate is imported after its keys, under the fixture's id and label.
            entry.der = testcerts::makeCertificate(key, spec);
            if (entry.privateKey)
                QVERIFY(import(key.privateKeyPkcs8Der(), "privkey", entry));
            if (entry.publicKey)
                QVERIFY(import(key.publicKeyDer(), "pubkey", entry));
            QVERIFY(import(entry.der, "cert", entry));
        }
    }

    // The second row runs the host with OpenSC debug output on standard output. The listing and
    // the frames must still come out exactly as expected.
    void listingIsExactAndFiltered_data()
    {
        QTest::addColumn<bool>("middlewareDebugOnStdout");
        QTest::newRow("quiet modules") << false;
        // The lines and frames go out on a channel of their own; the module's prints do not mix in.
        QTest::newRow("a module printing on standard output") << true;
    }

    // The expected list leaves out Charlie (expired), Echo (keyEncipherment only), Kilo (no key)
    // and Lima (no key visible before login). Alpha, which has no keyUsage, is kept. The
    // usb-labelled entries come first, and each group is sorted by subject.
    void listingIsExactAndFiltered()
    {
        QFETCH(bool, middlewareDebugOnStdout);
        m_middlewareDebugOnStdout = middlewareDebugOnStdout;
        // The flag is reset on any exit, including a failed QCOMPARE that returns early, so later
        // tests run with quiet modules.
        auto quiet = qScopeGuard([this] { m_middlewareDebugOnStdout = false; });
        QByteArray expected = json("{'ok':true,'errorCode':'','errorMessage':'','certificates':[");
        const QStringList order = {"Yankee Token", "Zulu Token", "Alpha", "Bravo EC", "Delta RSA"};
        for (const QString &subject : order) {
            const Fixture &entry = fixture(subject);
            // Puts a comma before every entry but the first.
            if (!expected.endsWith('['))
                expected += ',';
            // The thumbprint is the lower-case hex SHA-256 of the DER. Issuer equals subject, and
            // the container is the token label, a slash and the fixture label.
            expected += json("{'thumbprintHex':'") + testcerts::sha256(entry.der).toHex() + json("','subject':'")
                + subject.toUtf8() + json("','issuer':'") + subject.toUtf8()
                + json("','providerName':'SoftHSM project SoftHSM v2','containerName':'orvane-test/") + entry.label.toUtf8()
                + json("','keyAlgorithm':'") + (entry.keyType == KeyType::Rsa ? "RSA" : "EC")
                + json("','keySpec':4294967295,'smartcardLike':") + (entry.label.startsWith("usb") ? "true" : "false")
                + json(",'derHex':'") + entry.der.toHex() + json("'}");
        }
        expected += "]}";

        int exitCode = -1;
        // The plain listing is one line plus newline with exit code 0. The prompt answers
        // "cancel", so a listing that asked for a PIN would not get one.
        QCOMPARE(runHost({"--list-certificates"}, {}, "cancel", &exitCode), expected + '\n');
        QCOMPARE(exitCode, 0);

        // The same listing over framed stdio must come back as exactly one response frame,
        // correlated to list-1, with the same payload.
        const QByteArray request =
            frame(json("{'schemaVersion':'0.1.0','kind':'request','id':'list-1','type':'cng.list-certificates','payload':{}}"));
        const QList<QByteArray> answers = framesIn(runHost({"--stdio"}, request, "cancel"));
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first(),
                 json("{'schemaVersion':'0.1.0','kind':'response','id':'cng-host-response','correlationId':'list-1',"
                      "'type':'cng.list-certificates','source':'cng-host','payload':")
                     + expected + '}');
    }

    // inputKey names the field that carries the digest. With "both", digestHex carries the "other"
    // digest and dataHex the real one. Verification against the real digest then shows that
    // dataHex was used.
    void signaturesVerify_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("hashFunction");
        QTest::addColumn<QString>("inputKey");
        QTest::addColumn<bool>("upperCaseThumbprint");

        QTest::newRow("RSA SHA-256") << "Delta RSA" << "SHA-256" << "digestHex" << false;
        QTest::newRow("RSA SHA-384") << "Delta RSA" << "SHA-384" << "dataHex" << false;
        QTest::newRow("RSA SHA-512, upper-case thumbprint") << "Delta RSA" << "SHA-512" << "digestHex" << true;
        QTest::newRow("EC SHA-256") << "Bravo EC" << "SHA-256" << "dataHex" << false;
        QTest::newRow("EC SHA-384, upper-case thumbprint") << "Bravo EC" << "SHA-384" << "digestHex" << true;
        QTest::newRow("EC SHA-512") << "Bravo EC" << "SHA-512" << "digestHex" << false;
        QTest::newRow("expired certificate still signs") << "Charlie Expired" << "SHA-256" << "digestHex" << false;
        QTest::newRow("key encipherment certificate signs by thumbprint") << "Echo Encipher" << "SHA-256" << "digestHex" << false;
        QTest::newRow("dataHex wins over digestHex") << "Delta RSA" << "SHA-256" << "both" << false;
    }

    void signaturesVerify()
    {
        QFETCH(QString, subject);
        QFETCH(QString, hashFunction);
        QFETCH(QString, inputKey);
        QFETCH(bool, upperCaseThumbprint);
        const Fixture &entry = fixture(subject);
        // In the upper-case rows the request sends the thumbprint in upper case. The expected
        // response is built from the same variable, so it must echo that case.
        QByteArray thumbprint = testcerts::sha256(entry.der).toHex();
        if (upperCaseThumbprint)
            thumbprint = thumbprint.toUpper();
        const QByteArray digest = digestFor(hashFunction, subject.toUtf8());
        const QByteArray other = digestFor(hashFunction, "other");

        // The payload ends with a bare quote rather than going through json(). The input field is
        // added next, and the object is closed further down.
        QByteArray payload = json("{'certificateThumbprintHex':'") + thumbprint + json("','hashFunction':'")
            + hashFunction.toLatin1() + '"';
        if (inputKey == QLatin1String("both"))
            payload += json(",'digestHex':'") + other.toHex() + json("','dataHex':'") + digest.toHex() + '"';
        else
            payload += ",\"" + inputKey.toLatin1() + "\":\"" + digest.toHex() + '"';
        payload += '}';

        // Answers the PIN prompt with the token's user PIN, so signing can succeed.
        const QList<QByteArray> answers = framesIn(runHost({"--stdio"}, signRequest(payload), QStringLiteral("pin:") + kUserPin));
        QCOMPARE(answers.size(), 1);
        const QByteArray signatureHex = signatureHexIn(answers.first());
        const char *algorithm = entry.keyType == KeyType::Rsa ? "RSA" : "EC";
        QCOMPARE(answers.first(), signResponse(signResultJson(true, thumbprint, hashFunction, algorithm, signatureHex)));
        // 512 hex characters (256 bytes) for the RSA key and 128 hex characters (64 bytes) for the
        // EC key.
        QCOMPARE(signatureHex.size(), entry.keyType == KeyType::Rsa ? 512 : 128);
        // The signature must verify with the certificate's public key over the digest and must
        // fail over the other digest of the same length.
        QVERIFY(testcerts::verifyDigestSignature(entry.der, hashFunction, digest, QByteArray::fromHex(signatureHex)));
        QVERIFY(!testcerts::verifyDigestSignature(entry.der, hashFunction, other, QByteArray::fromHex(signatureHex)));
    }

    // promptStarted is whether the fake prompt logged a request, that is, whether the host got as
    // far as asking for a PIN. Failures before the key is found leave thumbprint, hash and
    // algorithm empty; later ones echo them.
    void signingFailures_data()
    {
        QTest::addColumn<QByteArray>("thumbprint");
        QTest::addColumn<QString>("promptAnswer");
        QTest::addColumn<QByteArray>("expectedPayload");
        QTest::addColumn<bool>("promptStarted");

        const QByteArray delta = testcerts::sha256(fixture("Delta RSA").der).toHex();
        // A 40-hex-character SHA-1 thumbprint of an existing certificate is not matched; lookup is
        // by SHA-256 thumbprint.
        QTest::newRow("SHA-1 thumbprint is never found")
            << testcerts::sha1(fixture("Delta RSA").der).toHex() << "pin:1234"
            << signResultJson(false, "", "", "", "", "cng.certificate_not_found",
                              "Certificate is not available in CurrentUser MY store")
            << false;
        // A SHA-256-length thumbprint of 64 'f' characters.
        QTest::newRow("unknown thumbprint") << QByteArray(64, 'f') << "pin:1234"
                                            << signResultJson(false, "", "", "", "", "cng.certificate_not_found",
                                                              "Certificate is not available in CurrentUser MY store")
                                            << false;
        // Cancel, silence and a 5000-digit answer all end with the same errorCode and message. A
        // wrong PIN gives a different message.
        QTest::newRow("PIN prompt cancelled")
            << delta << "cancel" << signResultJson(false, delta, "SHA-256", "RSA", "", "cng.sign_failed", "0x50") << true;
        QTest::newRow("PIN prompt gives no answer")
            << delta << "silent" << signResultJson(false, delta, "SHA-256", "RSA", "", "cng.sign_failed", "0x50") << true;
        QTest::newRow("secret frame longer than any PIN")
            << delta << QStringLiteral("pin:") + QString(5000, '7')
            << signResultJson(false, delta, "SHA-256", "RSA", "", "cng.sign_failed", "0x50") << true;
        QTest::newRow("wrong PIN") << delta << "pin:0000"
                                   << signResultJson(false, delta, "SHA-256", "RSA", "", "cng.sign_failed", "0xA0") << true;
        // Kilo has no key objects at all, so the request fails before any prompt is started.
        QTest::newRow("certificate without a key fails before the PIN prompt")
            << testcerts::sha256(fixture("Kilo No Key").der).toHex() << "pin:1234"
            << signResultJson(false, "", "", "", "", "cng.acquire_private_key_failed", "0x60") << false;
        // Before login nothing tells this key from a missing one.
        QTest::newRow("key hidden until login, no public key, fails before the PIN prompt")
            << testcerts::sha256(fixture("Lima Hidden Key").der).toHex() << "pin:1234"
            << signResultJson(false, "", "", "", "", "cng.acquire_private_key_failed", "0x60") << false;
    }

    // The log is removed first so that its existence afterwards reflects this run only. The
    // payload has no hashFunction, yet the expected results for key-found cases show SHA-256.
    void signingFailures()
    {
        QFETCH(QByteArray, thumbprint);
        QFETCH(QString, promptAnswer);
        const QString promptLog = m_dir.filePath("prompt-requests.log");
        QFile::remove(promptLog);
        const QByteArray payload = json("{'certificateThumbprintHex':'") + thumbprint + json("','digestHex':'")
            + digestFor("SHA-256", "x").toHex() + json("'}");
        const QList<QByteArray> answers = framesIn(runHost({"--stdio"}, signRequest(payload), promptAnswer));
        QCOMPARE(answers.size(), 1);
        QFETCH(QByteArray, expectedPayload);
        QCOMPARE(answers.first(), signResponse(expectedPayload));
        // Compares against the promptStarted column of the current row.
        QTEST(QFile::exists(promptLog), "promptStarted");
    }

    // Signs once from command-line arguments, then checks what the fake prompt was asked. The
    // request names the token label and the certificate's subject (not its object label), gives
    // purpose "signing", and never contains the PIN.
    void pinPromptIsAskedAboutTheToken()
    {
        QFile::remove(m_dir.filePath("prompt-requests.log"));
        const Fixture &entry = fixture("Delta RSA");
        const QByteArray thumbprint = testcerts::sha256(entry.der).toHex();
        const QByteArray digest = digestFor("SHA-256", "prompt");
        int exitCode = -1;
        const QByteArray line = runHost({"--sign-once", "--thumbprint-hex", thumbprint, "--digest-hex", digest.toHex()}, {},
                                        QStringLiteral("pin:") + kUserPin, &exitCode);
        QCOMPARE(exitCode, 0);
        const QByteArray signatureHex = signatureHexIn(line);
        QCOMPARE(line, signResultJson(true, thumbprint, "SHA-256", "RSA", signatureHex) + '\n');
        QVERIFY(testcerts::verifyDigestSignature(entry.der, "SHA-256", digest, QByteArray::fromHex(signatureHex)));

        QFile log(m_dir.filePath("prompt-requests.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        // trimmed() drops the trailing newline. The log was removed at the start, so it holds this
        // run's request only.
        const QByteArray request = log.readAll().trimmed();
        const orvane::ipc::IpcEnvelope envelope = orvane::ipc::readEnvelope(std::string_view(request.constData(), request.size()));
        QVERIFY(envelope.valid);
        QCOMPARE(envelope.kind, std::string("request"));
        // The prompt parses the request as JSON: the payload must be a well-formed object.
        QJsonParseError parseError;
        const QJsonDocument payload = QJsonDocument::fromJson(QByteArray::fromStdString(envelope.payload), &parseError);
        QCOMPARE(parseError.error, QJsonParseError::NoError);
        QVERIFY(payload.isObject());
        QCOMPARE(orvane::ipc::scanJsonString(envelope.payload, "tokenLabel").value, std::string("orvane-test"));
        QCOMPARE(orvane::ipc::scanJsonString(envelope.payload, "certificateLabel").value, std::string("Delta RSA"));
        QCOMPARE(orvane::ipc::scanJsonString(envelope.payload, "purpose").value, std::string("signing"));
        // The PIN the prompt returns must not appear in the request sent to it.
        QVERIFY(!request.contains(kUserPin));
    }
};

QTEST_GUILESS_MAIN(TestCngHostSoftHsm)
#include "test_cnghostsofthsm.moc"
