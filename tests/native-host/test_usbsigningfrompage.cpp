// USB signing end to end: a page of the stand-in in the real browser engine calls
// orvaneUsbBridge, the app's dispatcher starts the real orvane-sign-native-host beside it, the
// host signs on a SoftHSM2 token with a PIN from the fake prompt, and OpenSSL verifies the
// signature against the certificate the page read first. A second sign while the first waits
// for its PIN is refused as busy while usb:isAvailable still answers; the page's USB panel
// shows the certificate and the card diagnostics panel the token.
#include "webenginetesting.h"

#include "bridge/desktopbridge.h"
#include "bridge/webview2widget.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"

#include "softhsmtoken.h"
#include "standinserver.h"
#include "testcertificates.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QTemporaryDir>

using namespace WebEngineTesting;

namespace {

const QString kServicePage = QStringLiteral("http://127.0.0.1:8000/sign/app/documents/");
const char kFakePrompt[] = ORVANE_BINARY_DIR "/tests/support/fake-pin-prompt";

}  // namespace

class TestUsbSigningFromPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void certificateThenSignatureThatVerifies();
    void secondSignWhileTheFirstWaitsForThePin();
    void cancelledPinReachesThePageAsItsCode();
    void panelShowsTheCertificate();
    void cardDiagnosticsPanelShowsTheToken();

private:
    QVariantMap await(const QString &expression, int timeoutMs = 30000)
    {
        return awaitJs(m_widget->page(), expression, timeoutMs);
    }

    QTemporaryDir m_token;
    testcerts::TestKey m_key{testcerts::KeyType::Rsa};
    QByteArray m_certificate;
    StandinServer m_service;
    AppState *m_state = nullptr;
    SignUrlPolicy *m_policy = nullptr;
    DesktopBridge *m_bridge = nullptr;
    WebView2Widget *m_widget = nullptr;
};

void TestUsbSigningFromPage::initTestCase()
{
    QVERIFY(softhsm::createToken(m_token.path(), QStringLiteral("orvane-page")));
    testcerts::CertificateSpec spec;
    spec.commonName = QStringLiteral("Ona Pasirašanti");
    spec.keyUsage = QStringLiteral("critical,nonRepudiation");
    m_certificate = testcerts::makeCertificate(m_key, spec);
    QVERIFY(softhsm::importObject(m_token.path(), m_key.privateKeyPkcs8Der(), "privkey", "\x07", "sign"));
    QVERIFY(softhsm::importObject(m_token.path(), m_key.publicKeyDer(), "pubkey", "\x07", "sign"));
    QVERIFY(softhsm::importObject(m_token.path(), m_certificate, "cert", "\x07", "sign"));
    // Only the test's token: the host loads SoftHSM2 alone.
    qputenv("ORVANE_SIGN_PKCS11_MODULE", softhsm::kModule);
    qputenv("ORVANE_SIGN_PIN_PROMPT", kFakePrompt);
    qputenv("ORVANE_FAKE_PROMPT_ANSWER", QByteArray("pin:") + softhsm::kUserPin);

    QVERIFY2(listenOnServicePort(m_service), qPrintable(m_service.errorString()));
    m_state = new AppState(this);
    m_policy = new SignUrlPolicy(QString(), this);
    m_bridge = new DesktopBridge(m_state, nullptr, m_policy, this);
    m_widget = new WebView2Widget(m_policy, m_state, m_bridge);
    m_widget->resize(800, 600);
    m_widget->show();
    QSignalSpy completed(m_widget, &WebView2Widget::navigationCompleted);
    m_widget->navigateTo(QUrl(kServicePage));
    QVERIFY(waitFor([&] { return !completed.isEmpty() && completed.last().value(0).toBool(); }, 30000));
    const QVariantMap available = await(QStringLiteral("window.orvaneUsbBridge.isAvailable()"));
    QVERIFY2(available.value(QStringLiteral("ok")).toBool(), qPrintable(available.value(QStringLiteral("message")).toString()));
    QCOMPARE(available.value(QStringLiteral("value")).toBool(), true);
}

void TestUsbSigningFromPage::cleanupTestCase()
{
    delete m_widget;
    m_widget = nullptr;
}

void TestUsbSigningFromPage::certificateThenSignatureThatVerifies()
{
    const QVariantMap certificate = await(QStringLiteral("window.orvaneUsbBridge.getSigningCertificate()"));
    QVERIFY2(certificate.value(QStringLiteral("ok")).toBool(), qPrintable(certificate.value(QStringLiteral("message")).toString()));
    const QByteArray der = QByteArray::fromBase64(
        certificate.value(QStringLiteral("value")).toMap().value(QStringLiteral("certificate")).toString().toLatin1());
    QCOMPARE(der, m_certificate);

    const QByteArray digest = QCryptographicHash::hash("Sutartis Nr. 7", QCryptographicHash::Sha256);
    const QVariantMap signature = await(
        QStringLiteral("window.orvaneUsbBridge.sign({digest: '%1', hashAlgorithm: 'SHA-256'})").arg(QString::fromLatin1(digest.toBase64())));
    QVERIFY2(signature.value(QStringLiteral("ok")).toBool(), qPrintable(signature.value(QStringLiteral("message")).toString()));
    const QVariantMap value = signature.value(QStringLiteral("value")).toMap();
    QCOMPARE(value.value(QStringLiteral("signatureAlgorithm")).toString(), QStringLiteral("RSASSA-PKCS1-v1_5"));
    const QByteArray bytes = QByteArray::fromBase64(value.value(QStringLiteral("signature")).toString().toLatin1());
    QVERIFY(testcerts::verifyDigestSignature(der, QStringLiteral("SHA-256"), digest, bytes));
    // A signature over another digest does not pass: the check is real.
    QVERIFY(!testcerts::verifyDigestSignature(der, QStringLiteral("SHA-256"),
                                              QCryptographicHash::hash("kita", QCryptographicHash::Sha256), bytes));
}

void TestUsbSigningFromPage::secondSignWhileTheFirstWaitsForThePin()
{
    qputenv("ORVANE_FAKE_PROMPT_DELAY_MS", "2500");
    const QString digest = QString::fromLatin1(QByteArray(32, 'a').toBase64());
    const QVariantMap answers = await(QStringLiteral(
        "(function () {"
        "  var usb = window.orvaneUsbBridge;"
        "  var settle = function (p) { return p.then(function (v) { return {ok: true}; },"
        "                                         function (e) { return {ok: false, code: e.code}; }); };"
        "  var first = settle(usb.sign({digest: '%1'}));"
        "  return new Promise(function (r) { setTimeout(r, 800); }).then(function () {"
        "    return Promise.all([first, settle(usb.sign({digest: '%1'})), usb.isAvailable()]);"
        "  });"
        "})()").arg(digest));
    qunsetenv("ORVANE_FAKE_PROMPT_DELAY_MS");
    QVERIFY2(answers.value(QStringLiteral("ok")).toBool(), qPrintable(answers.value(QStringLiteral("message")).toString()));
    const QVariantList results = answers.value(QStringLiteral("value")).toList();
    QCOMPARE(results.size(), 3);
    QCOMPARE(results.at(0).toMap().value(QStringLiteral("ok")).toBool(), true);
    QCOMPARE(results.at(1).toMap().value(QStringLiteral("code")).toString(), QStringLiteral("ORVANE_USB_BRIDGE_BUSY"));
    QCOMPARE(results.at(2).toBool(), true);
}

void TestUsbSigningFromPage::cancelledPinReachesThePageAsItsCode()
{
    qputenv("ORVANE_FAKE_PROMPT_ANSWER", "cancel");
    const QVariantMap result = await(QStringLiteral(
        "window.orvaneUsbBridge.sign({digest: '%1'}).catch(function (e) {"
        "  throw Object.assign(new Error(window.orvaneUsbBridge.ltMessage(e)), {code: e.code}); })")
                                         .arg(QString::fromLatin1(QByteArray(32, 'b').toBase64())));
    qputenv("ORVANE_FAKE_PROMPT_ANSWER", QByteArray("pin:") + softhsm::kUserPin);
    QCOMPARE(result.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(result.value(QStringLiteral("code")).toString(), QStringLiteral("ERR_WEBEID_USER_CANCELLED"));
    QCOMPARE(result.value(QStringLiteral("message")).toString(), QStringLiteral("USB/eID veiksmas atšauktas. Bandykite dar kartą."));
}

// The page's own USB panel: its button reads the certificate and shows who it belongs to.
void TestUsbSigningFromPage::panelShowsTheCertificate()
{
    runJs(m_widget->page(), QStringLiteral("window.standinUsb.last = null; document.getElementById('usb-certificate').click(); true"));
    QVERIFY(waitFor([this] {
        return runJs(m_widget->page(), QStringLiteral("window.standinUsb.last !== null")).toBool();
    }, 30000));
    QCOMPARE(runJs(m_widget->page(), QStringLiteral("window.standinUsb.last.ok")).toBool(), true);
    const QString shown = runJs(m_widget->page(), QStringLiteral("document.getElementById('usb-result').textContent")).toString();
    QVERIFY2(shown.contains(QStringLiteral("Savininkas: Ona Pasirašanti")), qPrintable(shown));
    QVERIFY2(shown.contains(QString::fromLatin1(testcerts::sha256(m_certificate).toHex())), qPrintable(shown));
}

// The card diagnostics panel runs orvane-sign-mw-cli (built in build/mw, which the app finds
// as ../mw) and lists the test's token among the PKCS#11 tokens.
void TestUsbSigningFromPage::cardDiagnosticsPanelShowsTheToken()
{
    runJs(m_widget->page(), QStringLiteral("document.getElementById('cards-diagnose').click(); true"));
    QVERIFY(waitFor([this] {
        const QString state = runJs(m_widget->page(), QStringLiteral("document.body.dataset.cards")).toString();
        return state == QLatin1String("loaded") || state == QLatin1String("error");
    }, 30000));
    QCOMPARE(runJs(m_widget->page(), QStringLiteral("document.body.dataset.cards")).toString(), QStringLiteral("loaded"));
    QVERIFY(runJs(m_widget->page(), QStringLiteral("!!window.standinPage.cards.orvaneRuntime.helperAvailable")).toBool());
    const QString shown = runJs(m_widget->page(), QStringLiteral("document.getElementById('cards-result').textContent")).toString();
    QVERIFY2(shown.contains(QStringLiteral("orvane-page")), qPrintable(shown.left(2000)));
}

ORVANE_WEBENGINE_TEST_MAIN(TestUsbSigningFromPage)
#include "test_usbsigningfrompage.moc"
