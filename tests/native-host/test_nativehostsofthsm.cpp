// orvane-sign-native-host against a SoftHSM2 token made for the test, with the fake PIN prompt:
// certificate choice, signatures that OpenSSL verifies (RSA PKCS#1 v1.5, RSA-PSS, ECDSA P-256),
// one PIN entry per batch, the authentication key, the coded errors and the stored PINs.
#include "nativehostrun.h"
#include "softhsmtoken.h"
#include "testcertificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace nativehosttest;
using testcerts::CertificateSpec;
using testcerts::KeyType;
using testcerts::SignatureForm;
using testcerts::TestKey;

namespace {

// The host is pointed at this prompt through ORVANE_SIGN_PIN_PROMPT. Its answers in these tests
// are pin:, pin-keep:, cancel and silent, and takePromptRequests reads each request it logs to the
// request log.
const char kFakePrompt[] = ORVANE_BINARY_DIR "/tests/support/fake-pin-prompt";
const char kOrigin[] = "https://portal.orvane.example";

// Any name other than SHA-256 or SHA-384, the empty string included, falls through to SHA-512. For
// example, digestFor("SHA-384", seed) gives 48 bytes.
QByteArray digestFor(const QString &hash, const QByteArray &seed)
{
    const auto algorithm = hash == QLatin1String("SHA-256") ? QCryptographicHash::Sha256
        : hash == QLatin1String("SHA-384")                  ? QCryptographicHash::Sha384
                                                            : QCryptographicHash::Sha512;
    return QCryptographicHash::hash(seed, algorithm);
}

QString base64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

}  // namespace

class TestNativeHostSoftHsm : public QObject {
    Q_OBJECT

private:
    // One temporary directory holds the token store and the prompt request log for the whole test
    // case.
    QTemporaryDir m_dir;
    TestKey m_signKey{KeyType::Rsa};
    TestKey m_authKey{KeyType::Rsa};
    TestKey m_ecKey{KeyType::Ec};
    // The DER certificates are kept so the host's Base64 output and thumbprints can be compared
    // with them exactly.
    QByteArray m_signCert;
    QByteArray m_authCert;
    QByteArray m_ecCert;

    QString promptLog() const { return m_dir.filePath("prompt-requests.log"); }
    // The stored-PIN folder sits under LOCALAPPDATA. When that variable is unset, the path is
    // /Orvane/HighRisk.
    QString storedPinFolder() const { return qEnvironmentVariable("LOCALAPPDATA") + "/Orvane/HighRisk"; }

    // The prompt requests since the last call.
    QList<QByteArray> takePromptRequests()
    {
        QFile log(promptLog());
        QList<QByteArray> lines;
        if (log.open(QIODevice::ReadOnly))
            lines = log.readAll().split('\n');
        log.remove();
        lines.removeAll(QByteArray());
        return lines;
    }

    // Each call gets the system environment plus the fake prompt, its scripted answer and the log
    // path.
    QProcessEnvironment environment(const QString &promptAnswer)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVANE_SIGN_PIN_PROMPT", kFakePrompt);
        environment.insert("ORVANE_FAKE_PROMPT_ANSWER", promptAnswer);
        environment.insert("ORVANE_FAKE_PROMPT_REQUEST_LOG", promptLog());
        return environment;
    }

    // arguments is taken by value, so adding the allowed https origin never changes the caller's
    // object.
    HostRun command(const QString &name, QJsonObject arguments, const QString &promptAnswer)
    {
        arguments.insert("origin", kOrigin);
        return runCommand(name, arguments, environment(promptAnswer));
    }

    static QString errorCode(const HostRun &run) { return run.response.value("error").toObject().value("code").toString(); }

    // The private key, public key and certificate share one id and label, so the token holds them
    // as a matching set.
    void importKeyAndCertificate(const TestKey &key, const QByteArray &certificate, const QByteArray &id, const QString &label)
    {
        QVERIFY(softhsm::importObject(m_dir.path(), key.privateKeyPkcs8Der(), "privkey", id, label));
        QVERIFY(softhsm::importObject(m_dir.path(), key.publicKeyDer(), "pubkey", id, label));
        QVERIFY(softhsm::importObject(m_dir.path(), certificate, "cert", id, label));
    }

    // An empty optional leaves keyUsage unset in the spec passed to testcerts.
    QByteArray makeCertificate(const TestKey &key, const QString &name, const std::optional<QString> &usage)
    {
        CertificateSpec spec;
        spec.commonName = name;
        spec.keyUsage = usage;
        return testcerts::makeCertificate(key, spec);
    }

private slots:
    // Ids 01, 02 and 03 go to auth, ec and sign. The signing tests expect the nonRepudiation
    // certificate even though it is stored last, and authenticate expects the digitalSignature
    // one.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(softhsm::createToken(m_dir.path(), "orvane-native"));
        m_authCert = makeCertificate(m_authKey, "Auth RSA", QString("critical,digitalSignature"));
        m_signCert = makeCertificate(m_signKey, "Signer RSA", QString("critical,nonRepudiation"));
        m_ecCert = makeCertificate(m_ecKey, "Signer EC", std::nullopt);
        importKeyAndCertificate(m_authKey, m_authCert, "\x01", "auth");
        importKeyAndCertificate(m_ecKey, m_ecCert, "\x02", "ec");
        importKeyAndCertificate(m_signKey, m_signCert, "\x03", "sign");
    }

    // Each test starts with an empty prompt log and no stored PINs, so counts and stored files
    // come only from that test.
    void init()
    {
        takePromptRequests();
        QDir(storedPinFolder()).removeRecursively();
    }

    void signingCertificateIsTheNonRepudiationOne()
    {
        // The answer cancel would fail any prompt, and the last check confirms that none was
        // asked.
        const HostRun run = command("get-signing-certificate", {}, "cancel");
        QCOMPARE(run.frames.size(), 2);
        const QJsonObject &result = run.response;
        QCOMPARE(result.value("certificate").toString(), base64(m_signCert));
        QCOMPARE(result.value("thumbprint").toString(), QString(testcerts::sha256(m_signCert).toHex()));
        QCOMPARE(result.value("subject").toString(), "Signer RSA");
        // Issuer equals subject: the certificates are self-signed by their own key.
        QCOMPARE(result.value("issuer").toString(), "Signer RSA");
        QCOMPARE(result.value("keyAlgorithm").toString(), "RSA");
        // Only the date is compared, matching a validity that ends 30 days after the certificate
        // was made.
        QCOMPARE(result.value("validTo").toString(),
                 QDateTime::currentDateTimeUtc().addSecs(30 * 24 * 3600).date().toString(Qt::ISODate));
        QCOMPARE(result.value("tokenLabel").toString(), "orvane-native");
        QVERIFY(!result.value("tokenSerial").toString().isEmpty());
        QVERIFY(takePromptRequests().isEmpty());
    }

    void signaturesVerify_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QString>("padding");
        QTest::addColumn<QString>("algorithm");

        // Empty hash and padding leave both fields out, so the host's defaults are tested: SHA-256
        // and PKCS#1 v1.5.
        QTest::newRow("RSA PKCS#1 v1.5, defaults") << "sign" << "" << "" << "RSASSA-PKCS1-v1_5";
        QTest::newRow("RSA PKCS#1 v1.5 SHA-384") << "sign" << "SHA-384" << "pkcs1" << "RSASSA-PKCS1-v1_5";
        QTest::newRow("RSA-PSS SHA-256") << "sign" << "SHA-256" << "pss" << "RSASSA-PSS";
        QTest::newRow("RSA-PSS SHA-512") << "sign" << "SHA-512" << "pss" << "RSASSA-PSS";
        // The EC rows choose their key by thumbprint. The RSA rows send none and still expect the
        // nonRepudiation certificate.
        QTest::newRow("ECDSA P-256 SHA-256 by thumbprint") << "ec" << "SHA-256" << "" << "ECDSA";
        QTest::newRow("ECDSA P-256 SHA-384 by thumbprint") << "ec" << "SHA-384" << "" << "ECDSA";
    }

    void signaturesVerify()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, hash);
        QFETCH(QString, padding);
        QFETCH(QString, algorithm);
        const QByteArray der = certificate == QLatin1String("ec") ? m_ecCert : m_signCert;
        const QString hashName = hash.isEmpty() ? QStringLiteral("SHA-256") : hash;
        // Seeding with the data tag gives each row a different digest.
        const QByteArray digest = digestFor(hashName, QTest::currentDataTag());
        QJsonObject arguments{{"digest", base64(digest)}};
        if (!hash.isEmpty())
            arguments.insert("hashAlgorithm", hash);
        if (!padding.isEmpty())
            arguments.insert("padding", padding);
        if (certificate == QLatin1String("ec"))
            arguments.insert("thumbprint", QString(testcerts::sha256(der).toHex().toUpper()));

        const HostRun run = command("sign", arguments, QStringLiteral("pin:") + softhsm::kUserPin);
        QVERIFY2(!run.response.contains("error"), QJsonDocument(run.response).toJson().constData());
        QCOMPARE(run.response.value("signatureAlgorithm").toString(), algorithm);
        QCOMPARE(run.response.value("hashAlgorithm").toString(), hashName);
        QCOMPARE(run.response.value("thumbprint").toString(), QString(testcerts::sha256(der).toHex()));
        QCOMPARE(run.response.value("certificate").toString(), base64(der));
        const QByteArray signature = QByteArray::fromBase64(run.response.value("signature").toString().toLatin1());
        const SignatureForm form = algorithm == QLatin1String("RSASSA-PSS") ? SignatureForm::RsaPss
            : algorithm == QLatin1String("ECDSA")                           ? SignatureForm::EcdsaDer
                                                                            : SignatureForm::Pkcs1OrRawEc;
        QVERIFY(testcerts::verifyDigestSignature(der, hashName, digest, signature, form));
        // A signature must fail against a different digest, which shows it is bound to this
        // digest.
        QVERIFY(!testcerts::verifyDigestSignature(der, hashName, digestFor(hashName, "other"), signature, form));

        const QList<QByteArray> prompts = takePromptRequests();
        QCOMPARE(prompts.size(), 1);
        const QJsonObject request = QJsonDocument::fromJson(prompts.first()).object().value("payload").toObject();
        QCOMPARE(request.value("purpose").toString(), "signing");
        QCOMPARE(request.value("origin").toString(), kOrigin);
        QCOMPARE(request.value("highRiskAllowed").toBool(), true);
        // The PIN must never appear in the request given to the prompt.
        QVERIFY(!prompts.first().contains(softhsm::kUserPin));
    }

    void batchAsksForThePinOnce()
    {
        QJsonArray digests;
        QList<QByteArray> plain;
        // 25 digests, signed under a single login.
        for (int i = 0; i < 25; ++i) {
            plain.append(digestFor("SHA-256", QByteArray::number(i)));
            digests.append(base64(plain.last()));
        }
        const HostRun run = command("sign-batch", {{"digests", digests}, {"padding", "pss"}},
                                    QStringLiteral("pin:") + softhsm::kUserPin);
        const QJsonArray signatures = run.response.value("signatures").toArray();
        QCOMPARE(signatures.size(), 25);
        QCOMPARE(run.response.value("signatureAlgorithm").toString(), "RSASSA-PSS");
        for (int i = 0; i < 25; ++i)
            QVERIFY(testcerts::verifyDigestSignature(m_signCert, "SHA-256", plain.at(i),
                                                     QByteArray::fromBase64(signatures.at(i).toString().toLatin1()),
                                                     SignatureForm::RsaPss));
        // One prompt for the whole batch of 25.
        QCOMPARE(takePromptRequests().size(), 1);
    }

    void authenticateSignsWithTheAuthenticationKey()
    {
        const QByteArray challenge = "nonce-from-the-service-0123456789";
        const HostRun run = command("authenticate", {{"challenge", base64(challenge)}},
                                    QStringLiteral("pin:") + softhsm::kUserPin);
        QCOMPARE(run.response.value("certificate").toString(), base64(m_authCert));
        QCOMPARE(run.response.value("hashAlgorithm").toString(), "SHA-256");
        QVERIFY(testcerts::verifyDigestSignature(
            m_authCert, "SHA-256", testcerts::sha256(challenge),
            QByteArray::fromBase64(run.response.value("signature").toString().toLatin1())));
        const QList<QByteArray> prompts = takePromptRequests();
        QCOMPARE(prompts.size(), 1);
        // The same prompt carries purpose authentication here, against signing in
        // signaturesVerify.
        QCOMPARE(QJsonDocument::fromJson(prompts.first()).object().value("payload").toObject().value("purpose").toString(),
                 "authentication");
    }

    void failures_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QJsonObject>("arguments");
        QTest::addColumn<QString>("promptAnswer");
        QTest::addColumn<QString>("code");
        // Number of prompt requests expected: 0 for requests refused before any PIN is needed, 1
        // for those that reach the prompt.
        QTest::addColumn<int>("prompts");

        const QJsonObject digest{{"digest", base64(QByteArray(32, 'd'))}};
        // A wrong PIN is not retried within the command: one prompt, then the error.
        QTest::newRow("wrong PIN") << "sign" << digest << "pin:0000" << "ERR_ORVANE_PIN_INCORRECT" << 1;
        QTest::newRow("prompt cancelled") << "sign" << digest << "cancel" << "ERR_WEBEID_USER_CANCELLED" << 1;
        // A prompt that gives no answer is reported the same way as a cancelled one.
        QTest::newRow("prompt gives no answer") << "sign-batch" << QJsonObject{{"digests", QJsonArray{digest["digest"]}}}
                                                << "silent" << "ERR_WEBEID_USER_CANCELLED" << 1;
        // 64 hex digits form a well-formed SHA-256 thumbprint, but it matches no certificate.
        QTest::newRow("unknown thumbprint") << "sign" << QJsonObject{{"digest", digest["digest"]}, {"thumbprint", QString(64, 'f')}}
                                            << "pin:1234" << "ERR_ORVANE_NO_SIGNING_CERTIFICATE" << 0;
        // 31 bytes, one short of the 32 that SHA-256 produces.
        QTest::newRow("digest shorter than the hash")
            << "sign" << QJsonObject{{"digest", base64(QByteArray(31, 'd'))}} << "pin:1234" << "ERR_ORVANE_BAD_REQUEST" << 0;
        // A 32-byte digest declared as SHA-384, which needs 48 bytes.
        QTest::newRow("SHA-256 digest said to be SHA-384")
            << "sign" << QJsonObject{{"digest", digest["digest"]}, {"hashAlgorithm", "SHA-384"}} << "pin:1234"
            << "ERR_ORVANE_BAD_REQUEST" << 0;
        // Hash names are matched case-sensitively.
        QTest::newRow("hash name in lower case")
            << "sign" << QJsonObject{{"digest", digest["digest"]}, {"hashAlgorithm", "sha-256"}} << "pin:1234"
            << "ERR_ORVANE_BAD_REQUEST" << 0;
        QTest::newRow("unknown padding") << "sign" << QJsonObject{{"digest", digest["digest"]}, {"padding", "raw"}}
                                         << "pin:1234" << "ERR_ORVANE_BAD_REQUEST" << 0;
        QTest::newRow("digest not Base64") << "sign" << QJsonObject{{"digest", "not base64!"}} << "pin:1234"
                                           << "ERR_ORVANE_BAD_REQUEST" << 0;
        QTest::newRow("digest a number") << "sign" << QJsonObject{{"digest", 7}} << "pin:1234" << "ERR_ORVANE_BAD_REQUEST" << 0;
        QTest::newRow("empty batch") << "sign-batch" << QJsonObject{{"digests", QJsonArray()}} << "pin:1234"
                                     << "ERR_ORVANE_BAD_REQUEST" << 0;
        QJsonArray tooMany;
        for (int i = 0; i < 1001; ++i)
            tooMany.append(digest["digest"]);
        // 1001 copies of the same digest are refused before any prompt.
        QTest::newRow("1001 digests") << "sign-batch" << QJsonObject{{"digests", tooMany}} << "pin:1234"
                                      << "ERR_ORVANE_BAD_REQUEST" << 0;
        // 4097 bytes, one above 4096.
        QTest::newRow("challenge longer than 4096 bytes")
            << "authenticate" << QJsonObject{{"challenge", base64(QByteArray(4097, 'c'))}} << "pin:1234"
            << "ERR_ORVANE_BAD_REQUEST" << 0;
        QTest::newRow("empty challenge") << "authenticate" << QJsonObject{{"challenge", ""}} << "pin:1234"
                                         << "ERR_ORVANE_BAD_REQUEST" << 0;
    }

    void failures()
    {
        QFETCH(QString, command);
        QFETCH(QJsonObject, arguments);
        QFETCH(QString, promptAnswer);
        QFETCH(QString, code);
        const HostRun run = this->command(command, arguments, promptAnswer);
        QCOMPARE(errorCode(run), code);
        const QString message = run.response.value("error").toObject().value("message").toString();
        // The message must not repeat the code, and a cancellation must use the fixed wording
        // checked below rather than any user-cancelled text.
        QVERIFY2(!message.isEmpty() && !message.startsWith(code), qPrintable(message));
        QVERIFY(!message.contains(QLatin1String("user cancelled"), Qt::CaseInsensitive));
        if (code == QLatin1String("ERR_WEBEID_USER_CANCELLED"))
            QCOMPARE(message, "PIN entry was cancelled.");
        // QTEST compares the prompt count with the prompts column of the current row.
        QTEST(int(takePromptRequests().size()), "prompts");
    }

    void noTokenAndNoModule_data()
    {
        QTest::addColumn<QString>("module");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // An empty expected message means only the code is checked.
        QTest::newRow("module without a token") << softhsm::kModule << "PKCS11_TOKEN_NOT_PRESENT"
                                                << "No card or token detected.";
        QTest::newRow("no module loads") << "/nonexistent/pkcs11.so" << "ERR_ORVANE_MIDDLEWARE_MISSING" << "";
    }

    void noTokenAndNoModule()
    {
        QFETCH(QString, module);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QTemporaryDir empty;
        QProcessEnvironment environment = this->environment("pin:1234");
        // A config whose token directory is an empty temporary directory gives SoftHSM no token at
        // all.
        environment.insert("SOFTHSM2_CONF", softhsm::writeConfig(empty.path()));
        environment.insert("ORVANE_SIGN_PKCS11_MODULE", module);
        // Both commands get the same arguments and must fail the same way without prompting.
        for (const QString &name : {QStringLiteral("get-signing-certificate"), QStringLiteral("sign")}) {
            const HostRun run = runCommand(name, {{"origin", kOrigin}, {"digest", base64(QByteArray(32, 'd'))}}, environment);
            QCOMPARE(errorCode(run), code);
            if (!message.isEmpty())
                QCOMPARE(run.response.value("error").toObject().value("message").toString(), message);
        }
        QVERIFY(takePromptRequests().isEmpty());
    }

    void tickedPinIsStoredAndUsed()
    {
        const QJsonObject arguments{{"digest", base64(digestFor("SHA-256", "stored"))}};
        QVERIFY(!command("sign", arguments, QStringLiteral("pin-keep:") + softhsm::kUserPin).response.contains("error"));
        QCOMPARE(takePromptRequests().size(), 1);

        QDir folder(storedPinFolder());
        const QStringList pins = folder.entryList({"*.dpapi"}, QDir::Files);
        // Exactly two .dpapi files must exist, one of them install-nonce.dpapi.
        QCOMPARE(pins.size(), 2);   // the PIN and the installation nonce
        QVERIFY(pins.contains("install-nonce.dpapi"));
        // Owner-only access: rwx on the folder and rw on each file. Qt's User flags equal the
        // Owner flags when the test user owns the files.
        QCOMPARE(QFileInfo(folder.path()).permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                     | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
        for (const QString &name : pins) {
            QFile file(folder.filePath(name));
            QCOMPARE(file.permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // No stored file may contain the PIN in plain text.
            QVERIFY(!file.readAll().contains(softhsm::kUserPin));
        }

        // The next call signs with the stored PIN: the prompt would cancel, and is never asked.
        const HostRun again = command("sign-batch", {{"digests", QJsonArray{arguments["digest"]}}}, "cancel");
        QVERIFY2(!again.response.contains("error"), QJsonDocument(again.response).toJson().constData());
        QVERIFY(takePromptRequests().isEmpty());
    }

    void rejectedStoredPinIsDeletedAndThePromptAsks()
    {
        const QJsonObject arguments{{"digest", base64(digestFor("SHA-256", "rejected"))}};
        QVERIFY(!command("sign", arguments, QStringLiteral("pin-keep:") + softhsm::kUserPin).response.contains("error"));
        takePromptRequests();
        // Changing the token PIN makes the stored one wrong. The next call must detect that, drop
        // it and prompt, where the answer 4321 succeeds.
        QVERIFY(softhsm::changeUserPin(softhsm::kUserPin, "4321"));
        const HostRun run = command("sign", arguments, "pin:4321");
        // The PIN is restored before any check, so a failing check cannot leave later tests with
        // the changed PIN.
        QVERIFY(softhsm::changeUserPin("4321", softhsm::kUserPin));

        QVERIFY2(!run.response.contains("error"), QJsonDocument(run.response).toJson().constData());
        QCOMPARE(takePromptRequests().size(), 1);
        const QStringList files = QDir(storedPinFolder()).entryList(QDir::Files);
        QCOMPARE(files.size(), 2);
        QVERIFY(files.contains("install-nonce.dpapi"));
        // The two remaining files are the nonce and one attempts file named by 32 lowercase hex
        // digits, so no stored PIN file is left.
        QVERIFY(files.filter(QRegularExpression("^[0-9a-f]{32}\\.attempts\\.dpapi$")).size() == 1);

        // The rejected PIN is gone for good: the next call asks again.
        QCOMPARE(errorCode(command("sign", arguments, "cancel")), "ERR_WEBEID_USER_CANCELLED");
        QCOMPARE(takePromptRequests().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestNativeHostSoftHsm)
#include "test_nativehostsofthsm.moc"
