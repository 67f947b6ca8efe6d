// orvane-sign-native-host and orvane-sign-mw-cli over the whole card stack: the virtual PIV
// card in a vpcd reader of a real pcscd, OpenSC's PKCS#11 module registered for p11-kit, and
// the fake PIN prompt. Signatures are checked by OpenSSL against the card's certificates; the
// card's APDU log shows which key signed and what the card refused.
#include "nativehostrun.h"
#include "pcscdfixture.h"
#include "testcertificates.h"
#include "virtualpivcard.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

using namespace nativehosttest;
using testcerts::SignatureForm;

namespace {

const char kFakePrompt[] = ORVANE_BINARY_DIR "/tests/support/fake-pin-prompt";
const char kMwCli[] = ORVANE_BINARY_DIR "/mw/orvane-sign-mw-cli";
const char kOrigin[] = "https://portal.orvane.example";
const QString kRightPin = QStringLiteral("pin:") + VirtualPivCard::kPin;
const QString kWrongPin = QStringLiteral("pin:000000");

QString errorCode(const HostRun &run) { return run.response.value("error").toObject().value("code").toString(); }

QByteArray certificateOf(const HostRun &run)
{
    return QByteArray::fromBase64(run.response.value("certificate").toString().toLatin1());
}

QString base64(const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); }

QByteArray sha256(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

// The VERIFY commands that carried a PIN.
QStringList pinsPresented(const QStringList &log)
{
    return VirtualPivCard::commandsWithIns(log, "20").filter(QRegularExpression("^0020008008"));
}

// The status words the card answered, in order.
QStringList statusWords(const QStringList &log)
{
    QStringList words;
    for (const QString &line : log) {
        if (line.startsWith(QLatin1String("< ")))
            words.append(line.right(4));
    }
    return words;
}

}  // namespace

class TestNativeHostPivCard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString reason = PcscdFixture::unavailableReason();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        QVERIFY(VirtualPivCard::useOpenScOnly(m_dir.path()));
        m_pcscd = std::make_unique<PcscdFixture>();
        QString error;
        QVERIFY2(m_pcscd->start(true, &error), qPrintable(error));
        m_card = std::make_unique<VirtualPivCard>(*m_pcscd);
        QVERIFY(m_card->start());
    }

    void cleanupTestCase()
    {
        m_card.reset();
        m_pcscd.reset();
    }

    // In the reader without faults, three tries, not verified, nothing logged or asked yet.
    void init()
    {
        QVERIFY(m_card->clearFaults());
        QVERIFY(m_card->insert());
        QVERIFY(m_card->setTriesLeft(3));
        m_card->takeLog();
        takePromptRequests();
    }

    // The signing certificate is the 9C one; reading it asks for no PIN and presents none.
    void signingCertificateWithoutPin()
    {
        const HostRun run = command("get-signing-certificate", {}, kWrongPin);
        QVERIFY2(!run.response.contains("error"), run.frames.value(1).constData());
        QCOMPARE(certificateOf(run), m_card->signatureCertificate());
        QCOMPARE(run.response.value("keyAlgorithm").toString(), QStringLiteral("RSA"));
        QCOMPARE(run.response.value("subject").toString(), QStringLiteral("Ona Kortelė"));
        QVERIFY(!run.response.value("tokenSerial").toString().isEmpty());
        QVERIFY(takePromptRequests().isEmpty());
        QVERIFY(pinsPresented(m_card->takeLog()).isEmpty());
    }

    // One prompt per command; the card gets the PIN once for the 9A key and again before each
    // signature of the 9C key. Every signature comes from the key the command chooses and
    // verifies against its certificate. (The page test signs once with each key.)
    void pinAsEachKeyWantsIt_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("authenticationThumbprint");
        QTest::addColumn<int>("digests");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("form");
        QTest::newRow("sign-batch: three RSA signatures with the 9C key")
            << "sign-batch" << false << 3 << "9c" << int(SignatureForm::Pkcs1OrRawEc);
        QTest::newRow("authenticate: ECDSA with the 9A key")
            << "authenticate" << false << 1 << "9a" << int(SignatureForm::EcdsaDer);
        QTest::newRow("sign-batch: two ECDSA signatures with the 9A key chosen by thumbprint")
            << "sign-batch" << true << 2 << "9a" << int(SignatureForm::EcdsaDer);
    }

    void pinAsEachKeyWantsIt()
    {
        QFETCH(QString, name);
        QFETCH(bool, authenticationThumbprint);
        QFETCH(int, digests);
        QFETCH(QString, key);
        QFETCH(int, form);
        const QByteArray certificate =
            key == "9c" ? m_card->signatureCertificate() : m_card->authenticationCertificate();
        QList<QByteArray> signedDigests;
        QJsonObject arguments;
        if (name == "authenticate") {
            const QByteArray challenge = "challenge of the service";
            arguments.insert("challenge", base64(challenge));
            signedDigests.append(sha256(challenge));
        } else {
            QJsonArray list;
            for (int i = 0; i < digests; ++i) {
                signedDigests.append(sha256("Sutartis Nr. " + QByteArray::number(i)));
                list.append(base64(signedDigests.last()));
            }
            arguments.insert("digests", list);
        }
        if (authenticationThumbprint)
            arguments.insert("thumbprint", QString::fromLatin1(testcerts::sha256(certificate).toHex()));

        const HostRun run = command(name, arguments, kRightPin);
        QVERIFY2(!run.response.contains("error"), run.frames.value(1).constData());
        QCOMPARE(certificateOf(run), certificate);
        QJsonArray signatures = run.response.value("signatures").toArray();
        if (signatures.isEmpty())
            signatures.append(run.response.value("signature"));
        QCOMPARE(signatures.size(), signedDigests.size());
        for (int i = 0; i < signatures.size(); ++i) {
            const QByteArray signature = QByteArray::fromBase64(signatures.at(i).toString().toLatin1());
            QVERIFY2(testcerts::verifyDigestSignature(certificate, "SHA-256", signedDigests.at(i), signature,
                                                      SignatureForm(form)),
                     qPrintable(QStringLiteral("signature %1").arg(i)));
        }

        const QStringList log = m_card->takeLog();
        const QStringList authentications = VirtualPivCard::commandsWithIns(log, "87");
        QVERIFY(!authentications.isEmpty());
        for (const QString &apdu : authentications)
            QCOMPARE(apdu.mid(6, 2), key);
        // C_Login, then the PIN again before each use of the 9C key.
        QCOMPARE(pinsPresented(log).size(), key == "9c" ? qsizetype(1 + digests) : qsizetype(1));
        QCOMPARE(takePromptRequests().size(), 1);
    }

    // The card pulled out after two signatures of a batch of five: the removed code, no
    // signature in the answer; put back, it signs again.
    void cardPulledOutMidBatch()
    {
        QCOMPARE(m_card->command("remove-after-signatures 2"), QStringLiteral("remove-after-signatures ok"));
        QJsonArray digests;
        for (int i = 0; i < 5; ++i)
            digests.append(base64(sha256(QByteArray::number(i))));
        const HostRun run = command("sign-batch", {{"digests", digests}}, kRightPin);
        QCOMPARE(errorCode(run), QStringLiteral("PKCS11_TOKEN_REMOVED"));
        QVERIFY(!run.response.contains("signatures") && !run.response.contains("signature"));
        const QStringList authentications = VirtualPivCard::commandsWithIns(m_card->takeLog(), "87");
        QCOMPARE(authentications.filter(QRegularExpression("^0087")).size(), 2);

        QVERIFY(m_card->insert());
        const HostRun again = command("sign", {{"digest", digests.first()}}, kRightPin);
        QVERIFY2(!again.response.contains("error"), again.frames.value(1).constData());
    }

    // Commands the card receives damaged are refused with the standard's status word, and the
    // host turns each refusal into a coded failure at once.
    void damagedCommandsFailClearly_data()
    {
        QTest::addColumn<QString>("ins");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("statusWord");
        QTest::addColumn<QString>("code");
        QTest::newRow("GENERAL AUTHENTICATE with a broken template")
            << "87" << "change-first-data-byte" << "6a80" << "ERR_ORVANE_SIGNING_FAILED";
        QTest::newRow("GENERAL AUTHENTICATE cut short")
            << "87" << "drop-last-byte" << "6700" << "ERR_ORVANE_SIGNING_FAILED";
        QTest::newRow("VERIFY cut short") << "20" << "drop-last-byte" << "6700" << "ERR_ORVANE_SIGNING_FAILED";
        QTest::newRow("GET DATA with a broken tag list")
            << "cb" << "change-first-data-byte" << "6a80" << "ERR_ORVANE_NO_SIGNING_CERTIFICATE";
    }

    void damagedCommandsFailClearly()
    {
        QFETCH(QString, ins);
        QFETCH(QString, damage);
        QFETCH(QString, statusWord);
        QFETCH(QString, code);
        QVERIFY(m_card->command(QStringLiteral("corrupt %1 %2").arg(ins, damage)).endsWith(" ok"));
        QElapsedTimer timer;
        timer.start();
        const HostRun run = command("sign", {{"digest", base64(sha256("damaged"))}}, kRightPin);
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(errorCode(run), code);
        QVERIFY(!run.response.value("error").toObject().value("message").toString().isEmpty());
        QVERIFY2(elapsed < 20000, qPrintable(QString::number(elapsed)));
        QVERIFY(statusWords(m_card->takeLog()).contains(statusWord));
    }

    // A wrong PIN costs a try on the card and is reported as such; at the final try the next
    // prompt says that few tries are left (OpenSC reports the final try of a PIV card, not a
    // count that is merely low); the right PIN restores the tries.
    void wrongPinCountsDown()
    {
        const QJsonObject arguments{{"digest", base64(sha256("PIN"))}};
        QCOMPARE(errorCode(command("sign", arguments, kWrongPin)), QStringLiteral("ERR_ORVANE_PIN_INCORRECT"));
        QCOMPARE(m_card->triesLeft(), 2);
        QCOMPARE(errorCode(command("sign", arguments, kWrongPin)), QStringLiteral("ERR_ORVANE_PIN_INCORRECT"));
        QCOMPARE(m_card->triesLeft(), 1);
        QList<QByteArray> prompts = takePromptRequests();
        QCOMPARE(prompts.size(), 2);
        QCOMPARE(fewTriesLeft(prompts.first()), false);

        const HostRun run = command("sign", arguments, kRightPin);
        QVERIFY2(!run.response.contains("error"), run.frames.value(1).constData());
        prompts = takePromptRequests();
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(fewTriesLeft(prompts.first()), true);
        QCOMPARE(m_card->triesLeft(), 3);
    }

    // A blocked PIN: the locked code, no prompt, and no PIN sent to the card.
    void blockedPinIsLocked()
    {
        QVERIFY(m_card->setTriesLeft(0));
        const HostRun run = command("sign", {{"digest", base64(sha256("blocked"))}}, kRightPin);
        QCOMPARE(errorCode(run), QStringLiteral("ERR_ORVANE_PIN_LOCKED"));
        QVERIFY(takePromptRequests().isEmpty());
        QVERIFY(pinsPresented(m_card->takeLog()).isEmpty());
        QCOMPARE(m_card->triesLeft(), 0);
    }

    // The diagnostics show the card stack: the reader with the card's ATR, OpenSC's module, its
    // token and both certificates.
    void diagnoseShowsTheCardStack()
    {
        QProcess cli;
        cli.start(QString::fromLatin1(kMwCli), {"--diagnose"});
        QVERIFY(cli.waitForFinished(30000));
        const QJsonObject report = QJsonDocument::fromJson(cli.readAllStandardOutput()).object();
        QJsonObject reader;
        for (const QJsonValue &value : report.value("pcsc").toObject().value("readers").toArray()) {
            if (value.toObject().value("name").toString() == m_card->readerName())
                reader = value.toObject();
        }
        QCOMPARE(reader.value("cardPresent").toBool(), true);
        QCOMPARE(reader.value("atr").toString(), QString::fromLatin1(VirtualPivCard::kAtr));

        QJsonObject opensc;
        for (const QJsonValue &value : report.value("pkcs11").toObject().value("modules").toArray()) {
            if (value.toObject().value("path").toString().endsWith(QLatin1String(VirtualPivCard::kOpenScModule)))
                opensc = value.toObject();
        }
        QVERIFY2(!opensc.isEmpty(), QJsonDocument(report.value("pkcs11").toObject()).toJson().left(2000).constData());
        const QJsonArray tokens = opensc.value("tokens").toArray();
        QCOMPARE(tokens.size(), 1);
        const QJsonObject token = tokens.first().toObject();
        QCOMPARE(token.value("slotDescription").toString(), m_card->readerName());
        QVERIFY(!token.value("label").toString().isEmpty());
        QStringList subjects;
        for (const QJsonValue &certificate : token.value("certificates").toArray())
            subjects.append(certificate.toObject().value("subject").toString());
        subjects.sort();
        QCOMPARE(subjects, QStringList({"CN=Ona Kortelė (auth),O=Orvane Test", "CN=Ona Kortelė,O=Orvane Test"}));
    }

private:
    HostRun command(const QString &name, QJsonObject arguments, const QString &promptAnswer)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVANE_SIGN_PIN_PROMPT", kFakePrompt);
        environment.insert("ORVANE_FAKE_PROMPT_ANSWER", promptAnswer);
        environment.insert("ORVANE_FAKE_PROMPT_REQUEST_LOG", m_dir.filePath("prompt-requests.log"));
        arguments.insert("origin", kOrigin);
        return runCommand(name, arguments, environment);
    }

    static bool fewTriesLeft(const QByteArray &promptRequest)
    {
        const QJsonObject request = QJsonDocument::fromJson(promptRequest).object();
        return request.value("payload").toObject().value("fewTriesLeft").toBool();
    }

    // The prompt requests since the last call, one JSON text each.
    QList<QByteArray> takePromptRequests()
    {
        QFile log(m_dir.filePath("prompt-requests.log"));
        QList<QByteArray> lines;
        if (log.open(QIODevice::ReadOnly))
            lines = log.readAll().split('\n');
        log.remove();
        lines.removeAll(QByteArray());
        return lines;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<PcscdFixture> m_pcscd;
    std::unique_ptr<VirtualPivCard> m_card;
};

QTEST_GUILESS_MAIN(TestNativeHostPivCard)
#include "test_nativehostpivcard.moc"
