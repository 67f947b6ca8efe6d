// The bridge protocol without a browser: the result envelope, the injected script's
// placeholders, desktop events, the message parser against hostile input, and the navigation
// and credential rules of the web host.
#include "bridge/bridgewebpage.h"
#include "bridge/credentialinterceptor.h"
#include "bridge/desktopbridge.h"
#include "bridge/webview2widget.h"
#include "deployment.h"
#include "state/signurlpolicy.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

using Verdict = BridgeWebPage::Verdict;
using Decision = CredentialInterceptor::Decision;

Q_DECLARE_METATYPE(Verdict)
Q_DECLARE_METATYPE(Decision)

class TestBridgeProtocol : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this once, before any other test slot.
    void initTestCase();

    void envelopes();

    void scriptTemplateHasBothPlaceholdersAndTheDeploymentOrigins();

    void bridgeScriptFillsServiceOriginAndVersion_data();

    void bridgeScriptFillsServiceOriginAndVersion();

    void templateIsFilledInOnePass();

    void jsonStringLiteralIsSafeScript();

    void desktopEventsNeedExecutorAndPolicy_data();

    void desktopEventsNeedExecutorAndPolicy();

    void parserTakesOnlyWellFormedRequests_data();

    void parserTakesOnlyWellFormedRequests();

    void parserKeepsDeeplyNestedInputBounded();

    void scriptResultsAreJsonText_data();

    void scriptResultsAreJsonText();

    void navigationVerdicts_data();

    void navigationVerdicts();

    void navigationWithoutPolicyIsRefused();

    void credentialDecisions_data();

    void credentialDecisions();
};

void TestBridgeProtocol::initTestCase()
{
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
}

// QJsonObject keeps its keys sorted, so the compact text is deterministic. That ordering is why
// "error" comes before "ok" in the expected error envelope, while the ok envelope reads ok then
// value.
void TestBridgeProtocol::envelopes()
{
    const QVariantMap ok = DesktopBridge::okResult(QVariantList{1, QStringLiteral("a")});
    QCOMPARE(QJsonDocument::fromVariant(ok).toJson(QJsonDocument::Compact), QByteArray(R"({"ok":true,"value":[1,"a"]})"));
    const QVariantMap error = DesktopBridge::errorResult(QStringLiteral("CODE_X"), QStringLiteral("Text"));
    QCOMPARE(QJsonDocument::fromVariant(error).toJson(QJsonDocument::Compact),
             QByteArray(R"({"error":{"code":"CODE_X","message":"Text"},"ok":false})"));
}

void TestBridgeProtocol::scriptTemplateHasBothPlaceholdersAndTheDeploymentOrigins()
{
    // The raw template is checked before it is filled. %1 must be present, and the quoted "%2"
    // must appear exactly twice, which matches the two version strings counted after filling. All
    // four deployment origins are written into the text literally.
    const QString text = DesktopBridge::scriptTemplate();
    QVERIFY(text.contains(QLatin1String("%1")));
    QCOMPARE(text.count(QLatin1String("\"%2\"")), 2);
    QVERIFY(text.contains(QLatin1String(Deployment::kProductionOrigin)));
    QVERIFY(text.contains(QLatin1String(Deployment::kPortalOrigin)));
    QVERIFY(text.contains(QLatin1String(Deployment::kLocalOriginLocalhost)));
    QVERIFY(text.contains(QLatin1String(Deployment::kLocalOrigin127)));
}

void TestBridgeProtocol::bridgeScriptFillsServiceOriginAndVersion_data()
{
    QTest::addColumn<bool>("withPolicy");
    QTest::addColumn<QString>("originLiteral");
    QTest::newRow("configured service") << true << QStringLiteral("\"http://127.0.0.1:8000\"");
    QTest::newRow("no policy: production") << false << QStringLiteral("\"%1\"").arg(QLatin1String(Deployment::kProductionOrigin));
}

void TestBridgeProtocol::bridgeScriptFillsServiceOriginAndVersion()
{
    QFETCH(bool, withPolicy);
    QFETCH(QString, originLiteral);
    SignUrlPolicy policy;
    // The first two constructor arguments are null. Only the third, the policy pointer, varies
    // between rows.
    DesktopBridge bridge(nullptr, nullptr, withPolicy ? &policy : nullptr);
    const QString script = bridge.bridgeScript();
    QVERIFY(script.contains(QLatin1String("\"http://127.0.0.1:8000\",\n    ") + originLiteral + QLatin1String("\n  ];")));
    QCOMPARE(script.count(QLatin1String("version: \"0.2.0-stage2a\"")), 2);
    // After filling, no %1 or %2 may be left anywhere in the script.
    QVERIFY(!script.contains(QRegularExpression(QStringLiteral("%[12]"))));
}

void TestBridgeProtocol::templateIsFilledInOnePass()
{
    // The substituted values deliberately contain the other placeholder. A sequential QString::arg
    // chain would turn the "%2" inside the first value into "v%1", but one pass leaves both values
    // intact. The bare "100%" must also survive unchanged.
    const QString filled = DesktopBridge::fillScriptTemplate(QStringLiteral("a=%1;b=\"%2\";c=100%"),
                                                             QStringLiteral("\"x%2y\""), QStringLiteral("v%1"));
    QCOMPARE(filled, QStringLiteral("a=\"x%2y\";b=\"v%1\";c=100%"));
}

void TestBridgeProtocol::jsonStringLiteralIsSafeScript()
{
    QCOMPARE(DesktopBridge::jsonStringLiteral(QStringLiteral("a\"b\\c\n") + QChar(0x2028)),
             QStringLiteral("\"a\\\"b\\\\c\\n\\u2028\""));
}

void TestBridgeProtocol::desktopEventsNeedExecutorAndPolicy_data()
{
    QTest::addColumn<bool>("withPolicy");
    QTest::addColumn<bool>("withExecutor");
    QTest::addColumn<QString>("expected");
    // The detail object is serialized with sorted keys (detail, orvaneSignDesktopEvent, type). The
    // event is posted to the service origin rather than "*".
    const QString script = QStringLiteral(
        R"(window.postMessage({"detail":{"status":{"state":"idle"}},"orvaneSignDesktopEvent":true,"type":"orvane-sign-update-status"}, "http://127.0.0.1:8000");)");
    QTest::newRow("posted") << true << true << script;
    QTest::newRow("no executor") << true << false << QString();
    QTest::newRow("no policy") << false << true << QString();
}

void TestBridgeProtocol::desktopEventsNeedExecutorAndPolicy()
{
    QFETCH(bool, withPolicy);
    QFETCH(bool, withExecutor);
    QFETCH(QString, expected);
    SignUrlPolicy policy;
    DesktopBridge bridge(nullptr, nullptr, withPolicy ? &policy : nullptr);
    QStringList scripts;
    // The executor only records each script it is handed, so the test can see exactly what would
    // run in the page.
    if (withExecutor)
        bridge.setScriptExecutor([&](const QString &script) { scripts << script; });
    bridge.postDesktopEvent(QStringLiteral("orvane-sign-update-status"),
                            QJsonObject{{QStringLiteral("status"), QJsonObject{{QStringLiteral("state"), QStringLiteral("idle")}}}});
    // An event produces one script only when both an executor and a policy exist. If either is
    // missing, nothing reaches the list.
    QCOMPARE(scripts, expected.isEmpty() ? QStringList() : QStringList{expected});
    // After the executor is cleared with an empty function, a second post must add nothing. The
    // count stays at what the first post produced.
    bridge.setScriptExecutor({});
    bridge.postDesktopEvent(QStringLiteral("orvane-sign-update-status"), {});
    QCOMPARE(scripts.size(), expected.isEmpty() ? 0 : 1);
}

// An accepted request needs a JSON object whose marker is the boolean true and whose id is a
// non-empty string. A missing or non-string method becomes "", and args that are missing or not an
// array become an empty list. Any parse failure is rejected, including truncation, trailing text,
// empty input and a non-object top level.
void TestBridgeProtocol::parserTakesOnlyWellFormedRequests_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("args");
    QTest::newRow("plain") << R"({"orvaneSignBridge":true,"id":"orvane-1","method":"sign:getStatus","args":[],"href":"x"})" << true << "sign:getStatus" << "[]";
    QTest::newRow("args converted") << R"({"orvaneSignBridge":true,"id":"a","method":"m","args":[{"k":[1,null]},[true],"s",2.5,null]})" << true << "m" << R"([{"k":[1,null]},[true],"s",2.5,null])";
    QTest::newRow("args not an array") << R"({"orvaneSignBridge":true,"id":"a","method":"m","args":{"0":1}})" << true << "m" << "[]";
    QTest::newRow("args missing") << R"({"orvaneSignBridge":true,"id":"a","method":"m"})" << true << "m" << "[]";
    QTest::newRow("method missing") << R"({"orvaneSignBridge":true,"id":"a"})" << true << "" << "[]";
    QTest::newRow("method not a string") << R"({"orvaneSignBridge":true,"id":"a","method":7})" << true << "" << "[]";
    QTest::newRow("marker missing") << R"({"id":"a","method":"m"})" << false << "" << "";
    QTest::newRow("marker false") << R"({"orvaneSignBridge":false,"id":"a","method":"m"})" << false << "" << "";
    QTest::newRow("marker a string") << R"({"orvaneSignBridge":"true","id":"a","method":"m"})" << false << "" << "";
    QTest::newRow("marker a number") << R"({"orvaneSignBridge":1,"id":"a","method":"m"})" << false << "" << "";
    QTest::newRow("id missing") << R"({"orvaneSignBridge":true,"method":"m"})" << false << "" << "";
    QTest::newRow("id empty") << R"({"orvaneSignBridge":true,"id":"","method":"m"})" << false << "" << "";
    QTest::newRow("id a number") << R"({"orvaneSignBridge":true,"id":12,"method":"m"})" << false << "" << "";
    QTest::newRow("id an object") << R"({"orvaneSignBridge":true,"id":{"a":1},"method":"m"})" << false << "" << "";
    QTest::newRow("top level array") << R"([{"orvaneSignBridge":true,"id":"a"}])" << false << "" << "";
    QTest::newRow("top level string") << R"("orvaneSignBridge")" << false << "" << "";
    // Built from pieces: moc counts braces inside raw strings.
    QTest::newRow("truncated") << QStringLiteral("%1\"orvaneSignBridge\":true,\"id\":\"a\"").arg(QLatin1Char('{')) << false << "" << "";
    QTest::newRow("trailing garbage") << R"({"orvaneSignBridge":true,"id":"a"} x)" << false << "" << "";
    QTest::newRow("empty text") << "" << false << "" << "";
    QTest::newRow("not json") << "<script>alert(1)</script>" << false << "" << "";
    // A raw control character inside the id is kept; the reply escapes it.
    QTest::newRow("nul inside the id") << QStringLiteral("{\"orvaneSignBridge\":true,\"id\":\"a\0b\"}") << true << "" << "[]";
}

void TestBridgeProtocol::parserTakesOnlyWellFormedRequests()
{
    QFETCH(QString, json);
    QFETCH(bool, accepted);
    QFETCH(QString, method);
    QFETCH(QString, args);
    // The parser returns an empty optional on rejection.
    const auto request = WebView2Widget::parseBridgeMessage(json);
    QCOMPARE(request.has_value(), accepted);
    if (!accepted)
        return;
    // Every accepted row must have a non-empty id, including the one with the NUL inside it.
    QVERIFY(!request->id.isEmpty());
    QCOMPARE(request->method, method);
    // Args are checked by re-serializing the converted QVariantList compactly. Nested maps, lists,
    // null, true and 2.5 must all round-trip exactly as sent.
    QCOMPARE(QJsonDocument::fromVariant(QVariant(request->args)).toJson(QJsonDocument::Compact), args.toUtf8());
}

void TestBridgeProtocol::parserKeepsDeeplyNestedInputBounded()
{
    // A hostile page may send absurd nesting; the parser refuses it instead of recursing away.
    const QString deep = QStringLiteral(R"({"orvaneSignBridge":true,"id":"a","args":)") + QString(5000, QLatin1Char('['))
        + QString(5000, QLatin1Char(']')) + QLatin1Char('}');
    QVERIFY(!WebView2Widget::parseBridgeMessage(deep).has_value());
}

void TestBridgeProtocol::scriptResultsAreJsonText_data()
{
    // An invalid QVariant, which is what an undefined script result arrives as, must become the
    // JSON text null. Strings are quoted with escapes, and maps become compact objects.
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("json");
    QTest::newRow("undefined") << QVariant() << "null";
    QTest::newRow("string") << QVariant(QStringLiteral("a\"b")) << R"("a\"b")";
    QTest::newRow("number") << QVariant(2.5) << "2.5";
    QTest::newRow("bool") << QVariant(true) << "true";
    QTest::newRow("object") << QVariant(QVariantMap{{QStringLiteral("k"), QVariantList{1}}}) << R"({"k":[1]})";
}

void TestBridgeProtocol::scriptResultsAreJsonText()
{
    QFETCH(QVariant, value);
    QFETCH(QString, json);
    QCOMPARE(WebView2Widget::scriptResultJson(value), json);
}

// Main-frame rows allow only /sign/app, with or without a trailing slash, on an allowed origin.
// "/sign/apps" and "..", which resolves to /sign/api, are refused, so the path match is by segment
// after normalisation. Refusing a main-frame navigation reports it, while refusing a frame is
// silent.
void TestBridgeProtocol::navigationVerdicts_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QWebEnginePage::NavigationType>("type");
    QTest::addColumn<bool>("mainFrame");
    QTest::addColumn<bool>("activated");
    QTest::addColumn<Verdict>("verdict");
    const auto link = QWebEnginePage::NavigationTypeLinkClicked;
    const auto redirect = QWebEnginePage::NavigationTypeRedirect;
    QTest::newRow("service app page") << "http://127.0.0.1:8000/sign/app/documents/" << link << true << true << Verdict::Allow;
    QTest::newRow("app root without slash") << "http://127.0.0.1:8000/sign/app" << link << true << false << Verdict::Allow;
    QTest::newRow("other allowed origin") << "http://localhost:8000/sign/app/x" << link << true << false << Verdict::Allow;
    QTest::newRow("production origin") << "https://sign.orvane.example/sign/app/" << link << true << false << Verdict::Allow;
    QTest::newRow("apps is not app") << "http://127.0.0.1:8000/sign/apps" << link << true << false << Verdict::RefuseAndReport;
    QTest::newRow("api path") << "http://127.0.0.1:8000/sign/api/v1/status" << link << true << false << Verdict::RefuseAndReport;
    QTest::newRow("dot segments out of app") << "http://127.0.0.1:8000/sign/app/../api/v1/x" << link << true << false << Verdict::RefuseAndReport;
    QTest::newRow("foreign origin") << "http://127.0.0.1:8001/sign/app/" << link << true << false << Verdict::RefuseAndReport;
    QTest::newRow("javascript") << "javascript:alert(1)" << link << true << false << Verdict::RefuseAndReport;
    QTest::newRow("data") << "data:text/html,<b>x</b>" << link << true << false << Verdict::RefuseAndReport;
    QTest::newRow("file") << "file:///etc/passwd" << link << true << false << Verdict::RefuseAndReport;
    QTest::newRow("custom scheme") << "orvanesign://activate?code=x" << link << true << false << Verdict::RefuseAndReport;
    // Once activated, a main-frame redirect must stay on the service origin. Before activation, a
    // redirect to another allowed origin is still accepted.
    QTest::newRow("redirect within service, activated") << "http://127.0.0.1:8000/sign/app/b" << redirect << true << true << Verdict::Allow;
    QTest::newRow("redirect to allowed origin, activated") << "http://localhost:8000/sign/app/b" << redirect << true << true << Verdict::RefuseAndReport;
    QTest::newRow("redirect to allowed origin, not activated") << "http://localhost:8000/sign/app/b" << redirect << true << false << Verdict::Allow;
    // Subframes may load any web page or about:blank. file and unknown schemes are refused.
    QTest::newRow("frame: any web page") << "https://example.org/embed" << link << false << true << Verdict::Allow;
    QTest::newRow("frame: about blank") << "about:blank" << link << false << true << Verdict::Allow;
    QTest::newRow("frame: file") << "file:///etc/passwd" << link << false << false << Verdict::Refuse;
    QTest::newRow("frame: unknown scheme") << "mailto:a@b.example" << link << false << false << Verdict::Refuse;
    QTest::newRow("frame: redirect away, activated") << "http://localhost:8000/sign/app/b" << redirect << false << true << Verdict::Refuse;
    // This row passes mainFrame false, so it exercises the frame rule: after activation, a
    // redirect out of the app paths is refused even on the service origin.
    QTest::newRow("redirect within the origin out of the paths, activated")
        << "http://127.0.0.1:8000/login" << redirect << false << true << Verdict::Refuse;
    QTest::newRow("frame: redirect away, not activated") << "http://localhost:8000/sign/app/b" << redirect << false << false << Verdict::Allow;
}

void TestBridgeProtocol::navigationVerdicts()
{
    QFETCH(QString, url);
    QFETCH(QWebEnginePage::NavigationType, type);
    QFETCH(bool, mainFrame);
    QFETCH(bool, activated);
    QFETCH(Verdict, verdict);
    SignUrlPolicy policy;
    // Each row gets a new policy, so no state carries over between rows.
    QCOMPARE(BridgeWebPage::judgeNavigation(&policy, activated, QUrl(url), type, mainFrame), verdict);
}

void TestBridgeProtocol::navigationWithoutPolicyIsRefused()
{
    // With no policy, even a typed main-frame navigation to the service app page is refused and
    // reported.
    QCOMPARE(BridgeWebPage::judgeNavigation(nullptr, false, QUrl(QStringLiteral("http://127.0.0.1:8000/sign/app/")),
                                            QWebEnginePage::NavigationTypeTyped, true),
             Verdict::RefuseAndReport);
}

// Credentials are added only when activated, when the URL is on the service origin under /sign/app
// or /sign/api/v1 (the bare root counts too), and when the initiator is empty or the service
// origin itself. Any other combination passes the request through unchanged.
void TestBridgeProtocol::credentialDecisions_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("initiator");   // empty: the program's own load
    QTest::addColumn<bool>("activated");
    QTest::addColumn<Decision>("decision");
    const QString service = QStringLiteral("http://127.0.0.1:8000");
    const QString other = QStringLiteral("http://localhost:8000");
    const QString foreign = QStringLiteral("http://127.0.0.1:9000");
    QTest::newRow("the program opens an app page") << service + "/sign/app/documents/" << QString() << true
                                                   << Decision::AddCredentials;
    QTest::newRow("service page loads a frame") << service + "/sign/app/x" << service + "/" << true
                                                << Decision::AddCredentials;
    QTest::newRow("service page fetches the API") << service + "/sign/api/v1/status" << service + "/" << true
                                                  << Decision::AddCredentials;
    // The initiator here has no trailing slash, and it still counts as the service origin.
    QTest::newRow("api root without slash") << service + "/sign/api/v1" << service << true << Decision::AddCredentials;
    QTest::newRow("not activated") << service + "/sign/app/documents/" << QString() << false << Decision::Pass;
    QTest::newRow("other allowed origin's API") << other + "/sign/api/v1/status" << QString() << true << Decision::Pass;
    QTest::newRow("outside the paths") << service + "/sign/apps/x" << QString() << true << Decision::Pass;
    QTest::newRow("dot segments out of app") << service + "/sign/app/../other" << QString() << true << Decision::Pass;
    QTest::newRow("same-origin hop outside the paths") << service + "/login" << service + "/" << true << Decision::Pass;
    // Requests another origin starts, even at the service's own addresses.
    QTest::newRow("foreign frame posts to the API") << service + "/sign/api/v1/documents/doc-1/delete" << foreign
                                                    << true << Decision::Pass;
    QTest::newRow("portal page fetches the service") << service + "/sign/api/v1/status" << other + "/" << true
                                                     << Decision::Pass;
    // The text "null" parses to a QUrl that is not the service origin, so an opaque origin never
    // gets credentials.
    QTest::newRow("opaque initiator") << service + "/sign/api/v1/status" << QStringLiteral("null") << true
                                      << Decision::Pass;
    QTest::newRow("service page fetches another origin") << other + "/sign/api/v1/x" << service << true
                                                         << Decision::Pass;
}

void TestBridgeProtocol::credentialDecisions()
{
    QFETCH(QString, url);
    QFETCH(QString, initiator);
    QFETCH(bool, activated);
    QFETCH(Decision, decision);
    SignUrlPolicy policy;
    QCOMPARE(CredentialInterceptor::decide(&policy, activated, QUrl(url), QUrl(initiator)), decision);
    // With no policy, the decision is Pass for every row, whatever the other inputs.
    QCOMPARE(CredentialInterceptor::decide(nullptr, activated, QUrl(url), QUrl(initiator)), Decision::Pass);
}


// This main builds a non-GUI application, and the .moc include is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestBridgeProtocol)
#include "test_bridgeprotocol.moc"
