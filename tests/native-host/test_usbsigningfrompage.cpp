// USB signing end to end: a page of the stand-in in the real browser engine calls
// orvaneUsbBridge, the app's dispatcher starts the real orvane-sign-native-host beside it, the
// host signs on a SoftHSM2 token with a PIN from the fake prompt, and OpenSSL verifies the
// signature against the certificate the page read first. A second sign while the first waits
// for its PIN is refused as busy while usb:isAvailable still answers; the page's USB panel
// shows the certificate and the card diagnostics panel the token. With a card at its final try
// (tests/support/pincountercard.c in front of the token) a kept PIN that no longer matches is
// never presented; a module or middleware that prints on standard output breaks no call; a PIN
// prompt that cannot start is explained in the panel.
#include "webenginetesting.h"

#include "bridge/desktopbridge.h"
#include "bridge/webview2widget.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"

#include "softhsmtoken.h"
#include "standinserver.h"
#include "testcard.h"
#include "testcertificates.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

using namespace WebEngineTesting;

namespace {

const char kFakePrompt[] = ORVANE_BINARY_DIR "/tests/support/fake-pin-prompt";

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
    void finalTryNeverPresentsAStaleKeptPin();
    void modulePrintingOnStandardOutputBreaksNoCall();
    void panelExplainsAPromptThatCannotStart();

private:
    QVariantMap await(const QString &expression, int timeoutMs = 30000)
    {
        return awaitJs(m_widget->page(), expression, timeoutMs);
    }

    QVariantMap signFromThePage(const QByteArray &seed)
    {
        return await(QStringLiteral("window.orvaneUsbBridge.sign({digest: '%1'})")
                         .arg(QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toBase64())));
    }

    // The host loads the PIN-counting card in front of the token, with its state and login log.
    void useTheCard(int tries)
    {
        qputenv("ORVANE_SIGN_PKCS11_MODULE", testcard::kModule);
        qputenv("ORVANE_TEST_CARD_STATE", m_token.filePath("card-state").toUtf8());
        qputenv("ORVANE_TEST_CARD_LOG", m_token.filePath("card-logins.log").toUtf8());
        QVERIFY(testcard::writeState(m_token.filePath("card-state"), tries));
    }

    static QStringList keptPinFiles()
    {
        return QDir(qEnvironmentVariable("LOCALAPPDATA") + QStringLiteral("/Orvane/HighRisk"))
            .entryList({QStringLiteral("*.dpapi")}, QDir::Files)
            .filter(QRegularExpression(QStringLiteral("^[0-9a-f]{32}\\.dpapi$")));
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
    QVERIFY(softhsm::importSigner(m_token.path(), m_key.privateKeyPkcs8Der(), m_key.publicKeyDer(), m_certificate, "\x07",
                                  "sign"));
    // Only the test's token: the host loads SoftHSM2 alone.
    qputenv("ORVANE_SIGN_PKCS11_MODULE", softhsm::kModule);
    qputenv("ORVANE_SIGN_PIN_PROMPT", kFakePrompt);
    qputenv("ORVANE_FAKE_PROMPT_ANSWER", QByteArray("pin:") + softhsm::kUserPin);

    QVERIFY2(listenOnServicePort(m_service), qPrintable(m_service.errorString()));
    m_state = new AppState(this);
    m_policy = new SignUrlPolicy(QString(), this);
    m_bridge = new DesktopBridge(m_state, nullptr, m_policy, this);
    m_widget = new WebView2Widget(m_policy, m_state, m_bridge);
    QVERIFY(showServicePage(m_widget));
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
    // OpenSC (registered for p11-kit beside SoftHSM2) with its debug log on standard output, as
    // a user may have set it: the tool's report stays whole.
    const QString debugConfig = m_token.filePath("opensc-debug.conf");
    QFile conf(debugConfig);
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write("app default {\n  debug = 3;\n  debug_file = stdout;\n}\n");
    conf.close();
    qputenv("OPENSC_CONF", debugConfig.toUtf8());
    auto quiet = qScopeGuard([] { qunsetenv("OPENSC_CONF"); });

    runJs(m_widget->page(), QStringLiteral("document.getElementById('cards-diagnose').click(); true"));
    QVERIFY(waitFor([this] {
        const QString state = runJs(m_widget->page(), QStringLiteral("document.body.dataset.cards")).toString();
        return state == QLatin1String("loaded") || state == QLatin1String("error") || state == QLatin1String("tool-failed");
    }, 30000));
    QCOMPARE(runJs(m_widget->page(), QStringLiteral("document.body.dataset.cards")).toString(), QStringLiteral("loaded"));
    QVERIFY(runJs(m_widget->page(), QStringLiteral("!!window.standinPage.cards.orvaneRuntime.helperAvailable")).toBool());
    const QString shown = runJs(m_widget->page(), QStringLiteral("document.getElementById('cards-result').textContent")).toString();
    QVERIFY2(shown.contains(QStringLiteral("orvane-page")), qPrintable(shown.left(2000)));
}

// A card at its final try and a kept PIN that no longer matches: the page's usb:sign never
// presents the kept PIN (the card's log has no login with it), the user is asked (and told that
// few tries are left), and the kept PIN is gone afterwards.
void TestUsbSigningFromPage::finalTryNeverPresentsAStaleKeptPin()
{
    const QByteArray keptPin = softhsm::kUserPin;
    const QByteArray newPin = "4321";
    const QString promptLog = m_token.filePath("prompt-requests.log");
    auto restore = qScopeGuard([&] {
        softhsm::changeUserPin(QString::fromLatin1(newPin), QString::fromLatin1(keptPin));
        qputenv("ORVANE_SIGN_PKCS11_MODULE", softhsm::kModule);
        qputenv("ORVANE_FAKE_PROMPT_ANSWER", QByteArray("pin:") + softhsm::kUserPin);
        qunsetenv("ORVANE_TEST_CARD_STATE");
        qunsetenv("ORVANE_TEST_CARD_LOG");
        qunsetenv("ORVANE_FAKE_PROMPT_REQUEST_LOG");
    });
    useTheCard(3);
    qputenv("ORVANE_FAKE_PROMPT_ANSWER", "pin-keep:" + keptPin);
    QVariantMap signature = signFromThePage("kept");
    QVERIFY2(signature.value(QStringLiteral("ok")).toBool(), qPrintable(signature.value(QStringLiteral("message")).toString()));
    QCOMPARE(keptPinFiles().size(), 1);

    QVERIFY(softhsm::changeUserPin(QString::fromLatin1(keptPin), QString::fromLatin1(newPin)));
    useTheCard(1);
    QFile::remove(m_token.filePath("card-logins.log"));
    qputenv("ORVANE_FAKE_PROMPT_ANSWER", "pin:" + newPin);
    qputenv("ORVANE_FAKE_PROMPT_REQUEST_LOG", promptLog.toUtf8());
    signature = signFromThePage("final try");
    QVERIFY2(signature.value(QStringLiteral("ok")).toBool(), qPrintable(signature.value(QStringLiteral("message")).toString()));

    const QByteArray logins = readAll(m_token.filePath("card-logins.log"));
    QVERIFY2(!logins.contains("pin=" + testcard::pinTag(keptPin).toLatin1()), logins.constData());
    QCOMPARE(logins.count("C_Login"), 1);
    QVERIFY(logins.contains("pin=" + testcard::pinTag(newPin).toLatin1()));
    QList<QByteArray> prompts = readAll(promptLog).split('\n');
    prompts.removeAll(QByteArray());
    QCOMPARE(prompts.size(), 1);
    QCOMPARE(QJsonDocument::fromJson(prompts.first()).object().value("payload").toObject().value("fewTriesLeft").toBool(), true);
    QVERIFY(keptPinFiles().isEmpty());
}

// A token module that prints on standard output at every call, as card middleware with its
// debug log on stdout does, breaks no call: the host's frames have a channel of their own.
void TestUsbSigningFromPage::modulePrintingOnStandardOutputBreaksNoCall()
{
    qputenv("ORVANE_SIGN_PKCS11_MODULE", testcard::kModule);
    qputenv("ORVANE_TEST_CARD_CHATTER", "1");
    auto quiet = qScopeGuard([] {
        qputenv("ORVANE_SIGN_PKCS11_MODULE", softhsm::kModule);
        qunsetenv("ORVANE_TEST_CARD_CHATTER");
    });
    const QVariantMap certificate = await(QStringLiteral("window.orvaneUsbBridge.getSigningCertificate()"));
    QVERIFY2(certificate.value(QStringLiteral("ok")).toBool(), qPrintable(certificate.value(QStringLiteral("message")).toString()));
    QCOMPARE(QByteArray::fromBase64(
                 certificate.value(QStringLiteral("value")).toMap().value(QStringLiteral("certificate")).toString().toLatin1()),
             m_certificate);
    const QVariantMap signature = signFromThePage("chatter");
    QVERIFY2(signature.value(QStringLiteral("ok")).toBool(), qPrintable(signature.value(QStringLiteral("message")).toString()));
}

// The panel names a PIN prompt that cannot start by its own code, with a line saying so.
void TestUsbSigningFromPage::panelExplainsAPromptThatCannotStart()
{
    qputenv("ORVANE_SIGN_PIN_PROMPT", "/nonexistent/orvane-sign-pin-prompt");
    auto restore = qScopeGuard([] { qputenv("ORVANE_SIGN_PIN_PROMPT", kFakePrompt); });
    runJs(m_widget->page(), QStringLiteral("window.standinUsb.last = null; document.getElementById('usb-authenticate').click(); true"));
    QVERIFY(waitFor([this] {
        return runJs(m_widget->page(), QStringLiteral("window.standinUsb.last !== null")).toBool();
    }, 30000));
    QCOMPARE(runJs(m_widget->page(), QStringLiteral("window.standinUsb.last.code")).toString(),
             QStringLiteral("ERR_ORVANE_PIN_PROMPT_UNAVAILABLE"));
    const QString shown = runJs(m_widget->page(), QStringLiteral("document.getElementById('usb-result').textContent")).toString();
    QVERIFY2(shown.contains(QStringLiteral("PIN įvedimo langas nepasileido")), qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("No such file or directory")), qPrintable(shown));
}

ORVANE_WEBENGINE_TEST_MAIN(TestUsbSigningFromPage)
#include "test_usbsigningfrompage.moc"
