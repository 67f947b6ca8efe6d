// USB signing from a stand-in page through the whole card stack: the page in the real browser
// engine calls orvaneUsbBridge, the app starts the real orvane-sign-native-host beside it, the
// host reaches the virtual PIV card through OpenSC (registered for p11-kit) and a real pcscd
// with vpcd readers, and the fake PIN prompt answers. OpenSSL verifies every signature against
// the card's certificate. A slow card still signs within the call's limit; a card pulled out
// mid-batch reaches the page as removed, with nothing signed; a kept PIN that no longer matches
// is never presented to a card that has seen two wrong PINs; a blocked PIN reaches the page's
// panel as the locked code with its Lithuanian text.
#include "webenginetesting.h"

#include "bridge/desktopbridge.h"
#include "bridge/webview2widget.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"

#include "pcsccardconnection.h"
#include "pcscdfixture.h"
#include "standinserver.h"
#include "testcertificates.h"
#include "virtualpivcard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace WebEngineTesting;
using testcerts::SignatureForm;

namespace {

const char kFakePrompt[] = ORVANE_BINARY_DIR "/tests/support/fake-pin-prompt";
const QByteArray kRightPin = QByteArray("pin:") + VirtualPivCard::kPin;

QString base64(const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); }

QByteArray sha256(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

}  // namespace

class TestUsbSigningFromCard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void signaturesFromThePage_data();
    void signaturesFromThePage();
    void slowCardSignsWithinTheCallsLimit();
    void cardPulledOutMidBatchReachesThePageAsRemoved();
    void twoWrongPinsThenAKeptPinLeaveTheCardUnblocked();
    void blockedPinShowsTheLockedCodeAndItsText();

private:
    QVariantMap await(const QString &expression, int timeoutMs = 30000)
    {
        return awaitJs(m_widget->page(), expression, timeoutMs);
    }

    static QString messageOf(const QVariantMap &result) { return result.value(QStringLiteral("message")).toString(); }

    // The signature the page got, as bytes (empty when the call failed).
    static QByteArray signatureOf(const QVariantMap &result)
    {
        return QByteArray::fromBase64(
            result.value(QStringLiteral("value")).toMap().value(QStringLiteral("signature")).toString().toLatin1());
    }

    QVariantMap signFromThePage(const QByteArray &digest)
    {
        return await(QStringLiteral("window.orvaneUsbBridge.sign({digest: '%1'})").arg(base64(digest)), 120000);
    }

    static QStringList keptPinFiles()
    {
        return QDir(qEnvironmentVariable("LOCALAPPDATA") + QStringLiteral("/Orvane/HighRisk"))
            .entryList({QStringLiteral("*.dpapi")}, QDir::Files)
            .filter(QRegularExpression(QStringLiteral("^[0-9a-f]{32}\\.dpapi$")));
    }

    QList<QJsonObject> takePromptRequests()
    {
        QFile log(m_dir.filePath(QStringLiteral("prompt-requests.log")));
        QList<QJsonObject> requests;
        if (log.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : log.readAll().split('\n')) {
                if (!line.isEmpty())
                    requests.append(QJsonDocument::fromJson(line).object().value(QStringLiteral("payload")).toObject());
            }
        }
        log.remove();
        return requests;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<PcscdFixture> m_pcscd;
    std::unique_ptr<VirtualPivCard> m_card;
    StandinServer m_service;
    AppState *m_state = nullptr;
    SignUrlPolicy *m_policy = nullptr;
    DesktopBridge *m_bridge = nullptr;
    WebView2Widget *m_widget = nullptr;
};

void TestUsbSigningFromCard::initTestCase()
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
    qunsetenv("ORVANE_SIGN_PKCS11_MODULE");   // the registered modules: OpenSC alone
    qputenv("ORVANE_SIGN_PIN_PROMPT", kFakePrompt);
    qputenv("ORVANE_FAKE_PROMPT_REQUEST_LOG", m_dir.filePath(QStringLiteral("prompt-requests.log")).toUtf8());

    QVERIFY2(listenOnServicePort(m_service), qPrintable(m_service.errorString()));
    m_state = new AppState(this);
    m_policy = new SignUrlPolicy(QString(), this);
    m_bridge = new DesktopBridge(m_state, nullptr, m_policy, this);
    m_widget = new WebView2Widget(m_policy, m_state, m_bridge);
    QVERIFY(showServicePage(m_widget));
}

void TestUsbSigningFromCard::cleanupTestCase()
{
    delete m_widget;
    m_widget = nullptr;
    m_card.reset();
    m_pcscd.reset();
}

// The card in its reader with its own PIN and three tries, no faults; the prompt answers it.
void TestUsbSigningFromCard::init()
{
    QVERIFY(m_card->clearFaults());
    QVERIFY(m_card->insert());
    QVERIFY(m_card->setPin(QString::fromLatin1(VirtualPivCard::kPin)));
    QVERIFY(m_card->setTriesLeft(3));
    m_card->takeLog();
    takePromptRequests();
    qputenv("ORVANE_FAKE_PROMPT_ANSWER", kRightPin);
}

// The page reads the signing certificate (the 9C one), then signs with RSA, with the P-256 key
// chosen by its thumbprint, and authenticates (the 9A key); each signature verifies against the
// certificate of the key the card used.
void TestUsbSigningFromCard::signaturesFromThePage_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("key");
    QTest::newRow("usb:sign, RSA") << "sign" << "9c";
    QTest::newRow("usb:sign, ECDSA by thumbprint") << "sign" << "9a";
    QTest::newRow("usb:authenticate") << "authenticate" << "9a";
}

void TestUsbSigningFromCard::signaturesFromThePage()
{
    QFETCH(QString, call);
    QFETCH(QString, key);
    const QVariantMap certificate = await(QStringLiteral("window.orvaneUsbBridge.getSigningCertificate()"));
    QVERIFY2(certificate.value(QStringLiteral("ok")).toBool(), qPrintable(messageOf(certificate)));
    const QByteArray signingCertificate = QByteArray::fromBase64(
        certificate.value(QStringLiteral("value")).toMap().value(QStringLiteral("certificate")).toString().toLatin1());
    QCOMPARE(signingCertificate, m_card->signatureCertificate());

    const QByteArray expected = key == "9c" ? signingCertificate : m_card->authenticationCertificate();
    const QByteArray challenge = "iššūkis " + call.toUtf8();
    const QByteArray digest = sha256(challenge);
    QVariantMap result;
    if (call == "authenticate") {
        result = await(QStringLiteral("window.orvaneUsbBridge.authenticate({challenge: '%1'})").arg(base64(challenge)));
    } else {
        result = await(QStringLiteral("window.orvaneUsbBridge.sign({digest: '%1', thumbprint: '%2'})")
                           .arg(base64(digest), QString::fromLatin1(testcerts::sha256(expected).toHex())));
    }
    QVERIFY2(result.value(QStringLiteral("ok")).toBool(), qPrintable(messageOf(result)));
    const SignatureForm form = key == "9c" ? SignatureForm::Pkcs1OrRawEc : SignatureForm::EcdsaDer;
    QVERIFY(testcerts::verifyDigestSignature(expected, QStringLiteral("SHA-256"), digest, signatureOf(result), form));
    QVERIFY(!testcerts::verifyDigestSignature(expected, QStringLiteral("SHA-256"), sha256("kita"), signatureOf(result),
                                              form));
    const QStringList authentications = VirtualPivCard::commandsWithIns(m_card->takeLog(), QStringLiteral("87"));
    QVERIFY(!authentications.isEmpty());
    for (const QString &command : authentications)
        QCOMPARE(command.mid(6, 2), key);
}

// 200 ms before each answer of the card: the signature still comes, within the app's limit for
// usb:sign, after at least as long as the card took for the APDUs it answered.
void TestUsbSigningFromCard::slowCardSignsWithinTheCallsLimit()
{
    constexpr int kDelayMs = 200;
    QVERIFY(m_card->setDelay(kDelayMs));
    const QByteArray digest = sha256("lėta kortelė");
    QElapsedTimer timer;
    timer.start();
    const QVariantMap result = signFromThePage(digest);
    const qint64 elapsed = timer.elapsed();
    QVERIFY(m_card->setDelay(0));
    QVERIFY2(result.value(QStringLiteral("ok")).toBool(), qPrintable(messageOf(result)));
    QVERIFY(testcerts::verifyDigestSignature(m_card->signatureCertificate(), QStringLiteral("SHA-256"), digest,
                                             signatureOf(result)));
    const qsizetype answered = m_card->takeLog().filter(QRegularExpression(QStringLiteral("^< "))).size();
    QVERIFY2(elapsed >= answered * kDelayMs,
             qPrintable(QStringLiteral("%1 APDUs in %2 ms").arg(answered).arg(elapsed)));
    qInfo("a card answering after %d ms signed in %lld ms (%lld APDUs)", kDelayMs, elapsed, qlonglong(answered));
}

// The card pulled out after two signatures of the page's usb:signBatch of four: the page gets
// the removed code and its Lithuanian text, and no signature at all.
void TestUsbSigningFromCard::cardPulledOutMidBatchReachesThePageAsRemoved()
{
    QCOMPARE(m_card->command(QStringLiteral("remove-after-signatures 2")),
             QStringLiteral("remove-after-signatures ok"));
    QStringList digests;
    for (int i = 0; i < 4; ++i)
        digests.append(QLatin1Char('\'') + base64(sha256("partija " + QByteArray::number(i))) + QLatin1Char('\''));
    const QVariantMap result = await(QStringLiteral(
        "window.orvaneUsbBridge.signBatch({digests: [%1]}).catch(function (e) {"
        "  throw Object.assign(new Error(window.orvaneUsbBridge.ltMessage(e)), {code: e.code}); })")
                                         .arg(digests.join(QLatin1Char(','))), 120000);
    QCOMPARE(result.value(QStringLiteral("ok")).toBool(), false);
    QVERIFY(!result.contains(QStringLiteral("value")));
    QCOMPARE(result.value(QStringLiteral("code")).toString(), QStringLiteral("PKCS11_TOKEN_REMOVED"));
    QCOMPARE(result.value(QStringLiteral("message")).toString(),
             QStringLiteral("Kortelė arba USB raktas buvo atjungtas. Prijunkite priemonę ir bandykite dar kartą."));
    const QStringList authentications = VirtualPivCard::commandsWithIns(m_card->takeLog(), QStringLiteral("87"));
    QCOMPARE(authentications.filter(QRegularExpression("^0087")).size(), 2);   // one per signature
}

// A PIN kept with the high-risk option, then changed elsewhere and two wrong PINs typed into
// another program: the card is at its final try. The page's usb:sign never presents the kept
// PIN (the card's log has no VERIFY with it), the prompt says that few tries are left, the new
// PIN signs and the card is unblocked with all its tries; the stale kept PIN is gone.
void TestUsbSigningFromCard::twoWrongPinsThenAKeptPinLeaveTheCardUnblocked()
{
    qputenv("ORVANE_FAKE_PROMPT_ANSWER", QByteArray("pin-keep:") + VirtualPivCard::kPin);
    QVariantMap result = signFromThePage(sha256("kept"));
    QVERIFY2(result.value(QStringLiteral("ok")).toBool(), qPrintable(messageOf(result)));
    QCOMPARE(keptPinFiles().size(), 1);

    const QByteArray newPin = "246810";
    QVERIFY(m_card->setPin(QString::fromLatin1(newPin)));
    PcscCardConnection otherProgram;
    QVERIFY(otherProgram.connect(m_card->readerName()));
    QCOMPARE(otherProgram.transmitHex("00a4040009a0000003080000100000").right(2).toHex(), QByteArray("9000"));
    QCOMPARE(otherProgram.transmitHex("0020008008313131313131ffff").toHex(), QByteArray("63c2"));
    QCOMPARE(otherProgram.transmitHex("0020008008323232323232ffff").toHex(), QByteArray("63c1"));
    otherProgram.disconnect();
    m_card->takeLog();
    takePromptRequests();

    qputenv("ORVANE_FAKE_PROMPT_ANSWER", "pin:" + newPin);
    const QByteArray digest = sha256("after two wrong PINs");
    result = signFromThePage(digest);
    QVERIFY2(result.value(QStringLiteral("ok")).toBool(), qPrintable(messageOf(result)));
    QVERIFY(testcerts::verifyDigestSignature(m_card->signatureCertificate(), QStringLiteral("SHA-256"), digest,
                                             signatureOf(result)));
    const QStringList verifies = VirtualPivCard::commandsWithIns(m_card->takeLog(), QStringLiteral("20"));
    const QString keptBlock = QString::fromLatin1(QByteArray(VirtualPivCard::kPin).toHex()) + QStringLiteral("ffff");
    QVERIFY2(verifies.filter(keptBlock).isEmpty(), qPrintable(verifies.join(QLatin1Char('\n'))));
    const QList<QJsonObject> prompts = takePromptRequests();
    QCOMPARE(prompts.size(), 1);
    QCOMPARE(prompts.first().value(QStringLiteral("fewTriesLeft")).toBool(), true);
    QCOMPARE(m_card->triesLeft(), 3);
    QVERIFY(keptPinFiles().isEmpty());
}

// The panel's authenticate button with the card's PIN blocked: the locked code and the page's
// Lithuanian line for it; no PIN reaches the card and the prompt is not shown.
void TestUsbSigningFromCard::blockedPinShowsTheLockedCodeAndItsText()
{
    QVERIFY(m_card->setTriesLeft(0));
    QWebEnginePage *page = m_widget->page();
    runJs(page,
          QStringLiteral("window.standinUsb.last = null; document.getElementById('usb-authenticate').click(); true"));
    QVERIFY(waitFor([page] { return runJs(page, QStringLiteral("window.standinUsb.last !== null")).toBool(); }, 60000));
    QCOMPARE(runJs(page, QStringLiteral("window.standinUsb.last.code")).toString(),
             QStringLiteral("ERR_ORVANE_PIN_LOCKED"));
    const QString shown = runJs(page, QStringLiteral("document.getElementById('usb-result').textContent")).toString();
    QVERIFY2(shown.contains(QStringLiteral("Kodas: ERR_ORVANE_PIN_LOCKED")), qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("Kortelės ar rakto PIN užblokuotas")), qPrintable(shown));
    const QStringList verifies = VirtualPivCard::commandsWithIns(m_card->takeLog(), QStringLiteral("20"));
    QVERIFY(verifies.filter(QRegularExpression(QStringLiteral("^0020008008"))).isEmpty());
    QVERIFY(takePromptRequests().isEmpty());
    QCOMPARE(m_card->triesLeft(), 0);
}

ORVANE_WEBENGINE_TEST_MAIN(TestUsbSigningFromCard)
#include "test_usbsigningfromcard.moc"
