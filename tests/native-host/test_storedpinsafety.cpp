// A stored PIN never costs the user a try: orvane-sign-native-host against a card of our own
// (tests/support/pincountercard.c: SoftHSM2 behind a PIN counter with its flags, a chosen
// refusal code and a log of every C_Login) and the fake PIN prompt. One table of card states,
// stored PINs and refusals; a stale PIN file put back after a refusal; a prompt that cannot run;
// a batch that fails at one item; a module that prints on standard output; and a request that
// finds no memory.
#include "nativehostrun.h"
#include "sanitizerbuild.h"
#include "softhsmtoken.h"
#include "testcard.h"
#include "testcertificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

using namespace nativehosttest;

namespace {

const char kFakePrompt[] = ORVANE_BINARY_DIR "/tests/support/fake-pin-prompt";
const char kOrigin[] = "https://portal.orvane.example";
const QByteArray kStoredPin = softhsm::kUserPin;   // the PIN kept at the start of each case
const QByteArray kNewPin = "4321";                 // the token's PIN once the kept one is stale

QString base64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

}  // namespace

class TestStoredPinSafety : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    testcerts::TestKey m_key{testcerts::KeyType::Rsa};
    QByteArray m_certificate;

    QString statePath() const { return m_dir.filePath("card-state"); }
    QString loginLog() const { return m_dir.filePath("card-logins.log"); }
    QString promptLog() const { return m_dir.filePath("prompt-requests.log"); }
    QString storedFolder() const { return qEnvironmentVariable("LOCALAPPDATA") + "/Orvane/HighRisk"; }

    void setCard(int tries, const QString &refusal = QStringLiteral("INCORRECT"), int failSignAt = 0)
    {
        QVERIFY(testcard::writeState(statePath(), tries, refusal, failSignAt));
    }

    int triesLeft() const
    {
        QFile state(statePath());
        if (!state.open(QIODevice::ReadOnly))
            return -1;
        const QRegularExpressionMatch match = QRegularExpression("tries=(-?\\d+)").match(QString::fromUtf8(state.readAll()));
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    }

    static QList<QByteArray> takeLines(const QString &path)
    {
        QFile file(path);
        QList<QByteArray> lines;
        if (file.open(QIODevice::ReadOnly))
            lines = file.readAll().split('\n');
        file.remove();
        lines.removeAll(QByteArray());
        return lines;
    }

    // The PIN tags of the C_Login calls since the last call ("none" for a login without a PIN).
    QStringList takeLogins()
    {
        QStringList pins;
        for (const QByteArray &line : takeLines(loginLog()))
            pins.append(QRegularExpression("pin=(\\S+)").match(QString::fromLatin1(line)).captured(1));
        return pins;
    }

    // The payloads of the prompt requests since the last call.
    QList<QJsonObject> takePrompts()
    {
        QList<QJsonObject> payloads;
        for (const QByteArray &line : takeLines(promptLog()))
            payloads.append(QJsonDocument::fromJson(line).object().value("payload").toObject());
        return payloads;
    }

    QStringList storedPins() const
    {
        return QDir(storedFolder()).entryList({"*.dpapi"}, QDir::Files).filter(QRegularExpression("^[0-9a-f]{32}\\.dpapi$"));
    }

    QStringList attemptRecords() const
    {
        return QDir(storedFolder()).entryList({"*.attempts.dpapi"}, QDir::Files);
    }

    QProcessEnvironment environment(const QString &promptAnswer)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVANE_SIGN_PKCS11_MODULE", testcard::kModule);
        environment.insert("ORVANE_TEST_CARD_STATE", statePath());
        environment.insert("ORVANE_TEST_CARD_LOG", loginLog());
        environment.insert("ORVANE_SIGN_PIN_PROMPT", kFakePrompt);
        environment.insert("ORVANE_FAKE_PROMPT_ANSWER", promptAnswer);
        environment.insert("ORVANE_FAKE_PROMPT_REQUEST_LOG", promptLog());
        return environment;
    }

    // "sign" for one digest, "sign-batch" for more.
    HostRun sign(int digests, const QProcessEnvironment &environment)
    {
        QJsonArray list;
        for (int i = 0; i < digests; ++i)
            list.append(base64(testcerts::sha256("document " + QByteArray::number(i))));
        QJsonObject arguments{{"origin", kOrigin}};
        if (digests == 1)
            arguments.insert("digest", list.first());
        else
            arguments.insert("digests", list);
        return runCommand(digests == 1 ? "sign" : "sign-batch", arguments, environment);
    }

    static QString errorCode(const HostRun &run) { return run.response.value("error").toObject().value("code").toString(); }
    static QString errorMessage(const HostRun &run)
    {
        return run.response.value("error").toObject().value("message").toString();
    }

    // Keeps kStoredPin through the prompt's high-risk option on an untouched card.
    void keepThePin()
    {
        setCard(3);
        const HostRun run = sign(1, environment(QStringLiteral("pin-keep:") + kStoredPin));
        QVERIFY2(!run.response.contains("error"), qPrintable(errorMessage(run)));
        QCOMPARE(storedPins().size(), 1);
        takeLogins();
        takePrompts();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QFile::exists(testcard::kModule));
        QVERIFY(softhsm::createToken(m_dir.path(), "orvane-card"));
        testcerts::CertificateSpec spec;
        spec.commonName = QStringLiteral("Card Signer");
        spec.keyUsage = QStringLiteral("critical,nonRepudiation");
        m_certificate = testcerts::makeCertificate(m_key, spec);
        QVERIFY(softhsm::importSigner(m_dir.path(), m_key.privateKeyPkcs8Der(), m_key.publicKeyDer(), m_certificate, "\x01",
                                      "sign"));
    }

    void init()
    {
        QDir(storedFolder()).removeRecursively();
        setCard(3);
        takeLogins();
        takePrompts();
    }

    void storedPinNeverCostsATry_data()
    {
        QTest::addColumn<int>("tries");             // tries left when the call starts
        QTest::addColumn<bool>("storedRight");      // the kept PIN is still the token's PIN
        QTest::addColumn<QString>("refusal");       // the card's answer to a wrong PIN
        QTest::addColumn<QString>("promptAnswer");  // "right", "wrong" or "none" (not asked)
        QTest::addColumn<int>("digests");
        QTest::addColumn<int>("storedLogins");      // logins presenting the kept PIN
        QTest::addColumn<int>("logins");            // all logins
        QTest::addColumn<bool>("prompted");
        QTest::addColumn<bool>("fewTriesShown");    // the prompt was told few tries are left
        QTest::addColumn<bool>("storedRemains");
        QTest::addColumn<QString>("code");          // empty: signed

        const QString locked = QStringLiteral("ERR_ORVANE_PIN_LOCKED");
        const QString failed = QStringLiteral("ERR_ORVANE_SIGNING_FAILED");
        QTest::newRow("untouched card, kept PIN right")
            << 3 << true << "INCORRECT" << "none" << 1 << 1 << 1 << false << false << true << "";
        QTest::newRow("untouched card, kept PIN stale: one try, then the prompt")
            << 3 << false << "INCORRECT" << "right" << 1 << 1 << 2 << true << true << false << "";
        QTest::newRow("stale kept PIN in a batch of 3: tried once, never per item")
            << 3 << false << "INCORRECT" << "right" << 3 << 1 << 2 << true << true << false << "";
        QTest::newRow("stale kept PIN refused as locked")
            << 3 << false << "LOCKED" << "none" << 1 << 1 << 1 << false << false << false << locked;
        QTest::newRow("stale kept PIN refused with another code") << 3 << false << "0x5" << "none" << 1 << 1 << 1 << false
                                                                  << false << false << failed;
        QTest::newRow("token unreachable at the kept PIN's login: the PIN stays")
            << 3 << false << "0x30" << "none" << 1 << 1 << 1 << false << false << true << failed;
        QTest::newRow("count low, kept PIN right: the prompt asks instead")
            << 2 << true << "INCORRECT" << "right" << 1 << 0 << 1 << true << true << true << "";
        QTest::newRow("final try, kept PIN right: the prompt asks instead")
            << 1 << true << "INCORRECT" << "right" << 1 << 0 << 1 << true << true << true << "";
        QTest::newRow("final try, kept PIN stale: never presented, gone after the user's PIN")
            << 1 << false << "INCORRECT" << "right" << 1 << 0 << 1 << true << true << false << "";
        QTest::newRow("final try, the user mistypes: the card locks on the user's own try")
            << 1 << false << "INCORRECT" << "wrong" << 1 << 0 << 1 << true << true << true << locked;
        QTest::newRow("locked, kept PIN right") << 0 << true << "INCORRECT" << "none" << 1 << 0 << 0 << false << false
                                                << true << locked;
        QTest::newRow("locked, kept PIN stale") << 0 << false << "INCORRECT" << "none" << 1 << 0 << 0 << false << false
                                                << true << locked;
    }

    void storedPinNeverCostsATry()
    {
        QFETCH(int, tries);
        QFETCH(bool, storedRight);
        QFETCH(QString, refusal);
        QFETCH(QString, promptAnswer);
        QFETCH(int, digests);
        QFETCH(bool, prompted);
        QFETCH(bool, storedRemains);
        QFETCH(QString, code);

        keepThePin();
        if (!storedRight)
            QVERIFY(softhsm::changeUserPin(kStoredPin, kNewPin));
        auto restorePin = qScopeGuard([storedRight] {
            if (!storedRight)
                softhsm::changeUserPin(kNewPin, kStoredPin);
        });
        const QByteArray tokenPin = storedRight ? kStoredPin : kNewPin;
        setCard(tries, refusal);

        const QString answer = promptAnswer == QLatin1String("right") ? QStringLiteral("pin:") + tokenPin
            : promptAnswer == QLatin1String("wrong")                  ? QStringLiteral("pin:0000")
                                                                      : QStringLiteral("cancel");
        const HostRun run = sign(digests, environment(answer));
        QCOMPARE(run.frames.size(), 2);
        QCOMPARE(errorCode(run), code);
        if (code.isEmpty())
            QCOMPARE(run.response.value(digests == 1 ? "signature" : "signatures").isUndefined(), false);

        const QStringList logins = takeLogins();
        // A user who types the kept PIN at the prompt presents it too; that login is the user's.
        const int typedByTheUser = prompted && answer == QStringLiteral("pin:") + kStoredPin ? 1 : 0;
        QTEST(int(logins.count(testcard::pinTag(kStoredPin))) - typedByTheUser, "storedLogins");
        QTEST(int(logins.size()), "logins");
        const QList<QJsonObject> prompts = takePrompts();
        QCOMPARE(prompts.size(), prompted ? 1 : 0);
        if (prompted)
            QTEST(prompts.first().value("fewTriesLeft").toBool(), "fewTriesShown");
        // A kept PIN that is gone was refused or found stale: the attempts file records it.
        QCOMPARE(storedPins().size(), storedRemains ? 1 : 0);
        QCOMPARE(attemptRecords().size(), storedRemains ? 0 : 1);
    }

    // A PIN file put back (from a backup, or left by a failed delete) after the token refused a
    // kept PIN is never presented, even when the token would take it now.
    void pinFileOlderThanARefusalIsNotPresented()
    {
        keepThePin();
        const QString pinFile = storedFolder() + '/' + storedPins().first();
        const QString copy = m_dir.filePath("pin-file-copy");
        QFile::remove(copy);
        QVERIFY(QFile::copy(pinFile, copy));
        const QDateTime written = QFileInfo(pinFile).lastModified();

        QVERIFY(softhsm::changeUserPin(kStoredPin, kNewPin));
        const HostRun refused = sign(1, environment(QStringLiteral("pin:") + kNewPin));
        QVERIFY(softhsm::changeUserPin(kNewPin, kStoredPin));
        QVERIFY2(!refused.response.contains("error"), qPrintable(errorMessage(refused)));
        QCOMPARE(attemptRecords().size(), 1);
        QVERIFY(!QFile::exists(pinFile));

        QVERIFY(QFile::copy(copy, pinFile));
        QFile restored(pinFile);
        QVERIFY(restored.open(QIODevice::ReadWrite));
        QVERIFY(restored.setFileTime(written, QFileDevice::FileModificationTime));
        restored.close();
        setCard(3);
        takeLogins();
        takePrompts();

        const HostRun run = sign(1, environment(QStringLiteral("pin:") + kStoredPin));
        QVERIFY2(!run.response.contains("error"), qPrintable(errorMessage(run)));
        QCOMPARE(takeLogins(), QStringList{testcard::pinTag(kStoredPin)});   // the user's, through the prompt
        QCOMPARE(takePrompts().size(), 1);
        QVERIFY(!QFile::exists(pinFile));
    }

    void promptThatCannotRun_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("messagePart");

        QTest::newRow("missing program") << "/nonexistent/orvane-sign-pin-prompt" << "cancel"
                                         << "ERR_ORVANE_PIN_PROMPT_UNAVAILABLE"
                                         << "/nonexistent/orvane-sign-pin-prompt: No such file or directory";
        QTest::newRow("prompt that dies without answering")
            << kFakePrompt << "crash" << "ERR_ORVANE_PIN_PROMPT_UNAVAILABLE" << "it was ended by signal 6";
        QTest::newRow("prompt that ends without answering is a cancel")
            << kFakePrompt << "silent" << "ERR_WEBEID_USER_CANCELLED" << "PIN entry was cancelled.";
    }

    void promptThatCannotRun()
    {
        QFETCH(QString, program);
        QFETCH(QString, answer);
        QFETCH(QString, code);
        QFETCH(QString, messagePart);
        QProcessEnvironment environment = this->environment(answer);
        environment.insert("ORVANE_SIGN_PIN_PROMPT", program);
        const HostRun run = sign(1, environment);
        QCOMPARE(errorCode(run), code);
        QVERIFY2(errorMessage(run).contains(messagePart), qPrintable(errorMessage(run)));
        QVERIFY(takeLogins().isEmpty());
        QCOMPARE(triesLeft(), 3);
    }

    // A batch is all or nothing, and its failure says which item stopped it.
    void batchNamesTheFailingItem()
    {
        setCard(3, QStringLiteral("INCORRECT"), 2);
        const HostRun run = sign(3, environment(QStringLiteral("pin:") + kStoredPin));
        QCOMPARE(errorCode(run), QStringLiteral("ERR_ORVANE_SIGNING_FAILED"));
        QCOMPARE(errorMessage(run), QStringLiteral("The token refused to sign (C_SignInit 0x30) at digests[1] of 3."));
        QVERIFY(!run.response.contains("signatures"));
    }

    // A module that prints on standard output at every call (as card middleware with its debug
    // log set to stdout does) leaves the frames whole; its lines go to standard error.
    void moduleThatPrintsOnStandardOutput()
    {
        QProcessEnvironment environment = this->environment(QStringLiteral("pin:") + kStoredPin);
        environment.insert("ORVANE_TEST_CARD_CHATTER", "1");
        const HostRun certificate = runCommand("get-signing-certificate", {{"origin", kOrigin}}, environment);
        QCOMPARE(certificate.frames.size(), 2);
        QCOMPARE(certificate.response.value("certificate").toString(), base64(m_certificate));
        QVERIFY(certificate.errors.contains("orvane test card: C_GetTokenInfo called"));

        const HostRun signature = sign(1, environment);
        QCOMPARE(signature.frames.size(), 2);
        QVERIFY(testcerts::verifyDigestSignature(
            m_certificate, "SHA-256", testcerts::sha256("document 0"),
            QByteArray::fromBase64(signature.response.value("signature").toString().toLatin1())));
        QVERIFY(signature.errors.contains("orvane test card: C_Login called"));
    }

    // A request the host cannot hold in memory (here a 60 MiB frame under an address-space limit)
    // gets one coded reply, its code not repeated in the message, instead of a crash.
    void requestWithoutMemoryGetsItsOwnReply_data()
    {
        QTest::addColumn<int>("limitMiB");
        QTest::newRow("200 MiB") << 200;
        QTest::newRow("400 MiB") << 400;
    }

    void requestWithoutMemoryGetsItsOwnReply()
    {
        if (ORVANE_HAS_ASAN)
            QSKIP("AddressSanitizer reserves more address space than any limit this test could set");
        QFETCH(int, limitMiB);
        const QByteArray body = "{\"arguments\":{\"origin\":\"https://portal.orvane.example\",\"digests\":[\""
            + QByteArray(60 * 1024 * 1024, 'A') + "\"]},\"command\":\"sign-batch\"}";
        const rlim_t limit = rlim_t(limitMiB) * 1024 * 1024;
        const HostRun run = runHost(frame(body), environment("cancel"), [limit] {
            const rlimit addressSpace{limit, limit};
            ::setrlimit(RLIMIT_AS, &addressSpace);
        });
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(errorCode(run), QStringLiteral("ERR_ORVANE_BAD_REQUEST"));
        QCOMPARE(errorMessage(run), QStringLiteral("The request needs more memory than is available."));
    }
};

QTEST_GUILESS_MAIN(TestStoredPinSafety)
#include "test_storedpinsafety.moc"
