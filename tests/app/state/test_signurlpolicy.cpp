/*
 * Checks SignUrlPolicy's URL rules: normalising a configured base, taking the origin of a URL,
 * choosing the service base from two environment variables, classifying URLs as app pages,
 * same-origin app pages or credentialed service URLs, keeping remembered verdicts in step with the
 * base, and building the app start URL. Each _data slot fills a table whose rows the slot of the
 * same name reads with QFETCH. EnvironmentGuard sets or clears both variables before a
 * SignUrlPolicy is built and clears them when the row ends, so one row's settings never reach the
 * next. The three Deployment origins are the expected answers, with the production origin as the
 * fallback.
 */
#include "deployment.h"
#include "state/signurlpolicy.h"

#include <QtTest>

namespace {

// Converted once from the Deployment constants. In every row below, a base that is not accepted
// comes back as kProduction.
const QString kProduction = QString::fromLatin1(Deployment::kProductionOrigin);
const QString kPortal = QString::fromLatin1(Deployment::kPortalOrigin);
const QString kStaging = QString::fromLatin1(Deployment::kStagingOrigin);

// Scoped control of the two variables the policy reads. The destructor unsets both whatever they
// held before, so a value set outside the test is not restored afterwards.
struct EnvironmentGuard
{
    // The first argument goes to the base-URL variable and the second to the allow-local flag; a
    // null QByteArray leaves that variable unset.
    EnvironmentGuard(const QByteArray &base, const QByteArray &allowLocal)
    {
        setOrUnset("ORVANE_SIGN_BASE_URL", base);
        setOrUnset("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", allowLocal);
    }
    ~EnvironmentGuard()
    {
        qunsetenv("ORVANE_SIGN_BASE_URL");
        qunsetenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE");
    }
    static void setOrUnset(const char *name, const QByteArray &value)
    {
        // A null QByteArray() means unset, while QByteArray("") is not null and would set the
        // variable to an empty value; the tables rely on the null form for "unset".
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
};

}  // namespace

class TestSignUrlPolicy : public QObject
{
    Q_OBJECT
private slots:
    void normalizeBaseUrl_data();
    void normalizeBaseUrl();
    void originOf_data();
    void originOf();
    void baseUrlFromEnvironment_data();
    void baseUrlFromEnvironment();
    void appUrlsAndCredentials_data();
    void appUrlsAndCredentials();
    void rememberedVerdictFollowsTheBaseUrl();
    void environmentIsReadAtEveryCall();
    void appStartUrl_data();
    void appStartUrl();
};

// Blank text, text without a scheme and a URL without a host all give "". Otherwise the result
// keeps the scheme, the lower-cased host, a non-default port and any path prefix. It drops
// trailing slashes, query, fragment, user info, and everything from the /sign/api/v1 marker
// onward.
void TestSignUrlPolicy::normalizeBaseUrl_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << "   " << "";
    QTest::newRow("no scheme") << "sign.orvane.example" << "";
    QTest::newRow("garbage") << "http://" << "";
    QTest::newRow("plain origin") << "https://sign.orvane.example" << "https://sign.orvane.example";
    QTest::newRow("trailing slashes") << "https://sign.orvane.example///" << "https://sign.orvane.example";
    // The whole /sign/api/v1/ path is the marker, so nothing of the path is left and only the bare
    // origin comes back.
    QTest::newRow("api marker cut") << "https://staging.sign.orvane.example/sign/api/v1/" << "https://staging.sign.orvane.example";
    // The marker is matched without regard to letter case, and the /documents after it is cut
    // together with it.
    QTest::newRow("api marker any case") << "https://sign.orvane.example/Sign/API/V1/documents" << "https://sign.orvane.example";
    // A prefix before any marker survives as /tenant/a: the query, the fragment and the trailing
    // slash go, the path stays.
    QTest::newRow("prefix kept") << "https://sign.orvane.example/tenant/a/?x=1#frag" << "https://sign.orvane.example/tenant/a";
    // Only the scheme's own default port is dropped (443 for https, 80 for http); 8443 stays, as
    // the next rows show.
    QTest::newRow("default https port") << "https://sign.orvane.example:443/" << "https://sign.orvane.example";
    QTest::newRow("default http port") << "http://127.0.0.1:80" << "http://127.0.0.1";
    QTest::newRow("other port kept") << "https://sign.orvane.example:8443" << "https://sign.orvane.example:8443";
    QTest::newRow("mixed case scheme and host") << "HTTPS://Sign.Orvane.EXAMPLE/" << "https://sign.orvane.example";
    QTest::newRow("user info dropped") << "https://user:pw@sign.orvane.example/" << "https://sign.orvane.example";
}

void TestSignUrlPolicy::normalizeBaseUrl()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(SignUrlPolicy::normalizeBaseUrl(input), expected);
}

// Unlike normalizeBaseUrl, originOf keeps a port that is written out, even the default one, and
// gives "" for a URL with no host (a file URL or a relative path).
void TestSignUrlPolicy::originOf_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    QTest::newRow("https no port") << "https://sign.orvane.example/sign/app/" << "https://sign.orvane.example";
    QTest::newRow("explicit port") << "https://sign.orvane.example:8443/x" << "https://sign.orvane.example:8443";
    QTest::newRow("explicit default port stays") << "https://sign.orvane.example:443/x" << "https://sign.orvane.example:443";
    QTest::newRow("case folded") << "HTTP://LocalHost:8000/" << "http://localhost:8000";
    // The text before @ is user info, so the origin is that of the host after it, not of the
    // look-alike name in front.
    QTest::newRow("user info is not the host") << "https://sign.orvane.example@evil.example/sign/app/" << "https://evil.example";
    QTest::newRow("no host") << "file:///etc/passwd" << "";
    QTest::newRow("relative") << "/sign/app/" << "";
}

void TestSignUrlPolicy::originOf()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QCOMPARE(SignUrlPolicy::originOf(url), expected);
}

// The base variable is normalised and must then name a trusted API origin. Loopback origins count
// only while the allow-local flag is on. Anything else, and the unset case, falls back to
// production.
void TestSignUrlPolicy::baseUrlFromEnvironment_data()
{
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<QByteArray>("allowLocal");
    QTest::addColumn<QString>("expected");
    QTest::newRow("unset") << QByteArray() << QByteArray() << kProduction;
    QTest::newRow("staging with api path") << QByteArray("https://staging.sign.orvane.example/sign/api/v1/") << QByteArray() << kStaging;
    QTest::newRow("untrusted origin") << QByteArray("https://evil.example") << QByteArray() << kProduction;
    // :443 is dropped by normalisation, so this matches production exactly; :8443 survives
    // normalisation and so matches no trusted origin.
    QTest::newRow("production :443") << QByteArray("https://sign.orvane.example:443") << QByteArray() << kProduction;
    QTest::newRow("production :8443 untrusted") << QByteArray("https://sign.orvane.example:8443") << QByteArray() << kProduction;
    QTest::newRow("local without flag") << QByteArray("http://127.0.0.1:8000") << QByteArray() << kProduction;
    // The flag is trimmed and read without regard to letter case: " YeS ", "On", "TRUE" and "1"
    // switch it on, and "off" leaves it off.
    QTest::newRow("local flag yes mixed case") << QByteArray("http://127.0.0.1:8000") << QByteArray(" YeS ") << "http://127.0.0.1:8000";
    QTest::newRow("local flag On") << QByteArray("http://localhost:8000/") << QByteArray("On") << "http://localhost:8000";
    QTest::newRow("local flag TRUE") << QByteArray("http://localhost:8000") << QByteArray("TRUE") << "http://localhost:8000";
    QTest::newRow("local flag off word") << QByteArray("http://localhost:8000") << QByteArray("off") << kProduction;
    // Even with the flag on, only port 8000 is accepted among these local rows; port 8001 falls
    // back to production.
    QTest::newRow("local other port") << QByteArray("http://127.0.0.1:8001") << QByteArray("1") << kProduction;
    // The portal origin passes as an app origin in appUrlsAndCredentials, but it is refused as an
    // API base here.
    QTest::newRow("portal is no api base") << QByteArray("https://portal.orvane.example") << QByteArray() << kProduction;
}

void TestSignUrlPolicy::baseUrlFromEnvironment()
{
    QFETCH(QByteArray, base);
    QFETCH(QByteArray, allowLocal);
    QFETCH(QString, expected);
    // The guard is built before the SignUrlPolicy so that baseUrl() sees this row's variables; it
    // clears them when the row ends.
    EnvironmentGuard guard(base, allowLocal);
    QCOMPARE(SignUrlPolicy().baseUrl(), expected);
}

// allowedApp means a path under /sign/app on any allowed app origin. sameOriginApp additionally
// requires the current base origin. credentialed means the base origin with either an app or an
// API path. Every row runs with no base variable and the flag set to "1", so the base is
// production and the loopback origins on port 8000 are allowed app origins.
void TestSignUrlPolicy::appUrlsAndCredentials_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowedApp");
    QTest::addColumn<bool>("sameOriginApp");
    QTest::addColumn<bool>("credentialed");
    // Base: production; local origins allowed by the flag.
    QTest::newRow("app root") << kProduction + "/sign/app" << true << true << true;
    QTest::newRow("app page") << kProduction + "/sign/app/documents/" << true << true << true;
    // API paths get credentials but are not app pages, with or without the trailing slash.
    QTest::newRow("api") << kProduction + "/sign/api/v1/documents" << false << false << true;
    QTest::newRow("api without slash") << kProduction + "/sign/api/v1" << false << false << true;
    // /sign/app is matched as a whole path segment: /sign/apps and /sign/applications/x are
    // neither app pages nor credentialed.
    QTest::newRow("apps lookalike") << kProduction + "/sign/apps" << false << false << false;
    QTest::newRow("applications") << kProduction + "/sign/applications/x" << false << false << false;
    QTest::newRow("case of path matters") << kProduction + "/Sign/App/" << false << false << false;
    // Literal dot segments are resolved first: /sign/app/../api/v1/x becomes an API path, so it is
    // no app page but still credentialed.
    QTest::newRow("dot segments climb out") << kProduction + "/sign/app/../api/v1/x" << false << false << true;
    // Encoded dots, an encoded slash and a backslash are refused on all three counts instead of
    // being resolved into another path.
    QTest::newRow("encoded dots climb out") << kProduction + "/sign/app/%2e%2e/admin" << false << false << false;
    QTest::newRow("encoded slash climb") << kProduction + "/sign/app%2F..%2Fadmin" << false << false << false;
    QTest::newRow("backslash climb") << kProduction + "/sign/app/..\\admin" << false << false << false;
    // The portal and loopback origins are allowed app origins, but none of them is the base, so
    // none is same-origin or credentialed.
    QTest::newRow("portal app") << kPortal + "/sign/app/documents/" << true << false << false;
    QTest::newRow("portal api") << kPortal + "/sign/api/v1/x" << false << false << false;
    QTest::newRow("staging not base") << kStaging + "/sign/app/" << false << false << false;
    QTest::newRow("local 127") << "http://127.0.0.1:8000/sign/app/" << true << false << false;
    QTest::newRow("local localhost") << "http://localhost:8000/sign/app/" << true << false << false;
    QTest::newRow("user info trick") << "https://sign.orvane.example@evil.example/sign/app/" << false << false << false;
    // An explicit :443 does not match here, which fits originOf keeping a written default port.
    QTest::newRow("explicit default port") << "https://sign.orvane.example:443/sign/app/" << false << false << false;
    // The scheme and the host are compared after case folding, so the upper-case spelling still
    // matches production.
    QTest::newRow("mixed case host") << "HTTPS://SIGN.orvane.example/sign/app/" << true << true << true;
    // Non-http schemes fail all three checks.
    QTest::newRow("javascript") << "javascript:alert(1)" << false << false << false;
    QTest::newRow("data") << "data:text/html,<b>x</b>" << false << false << false;
    QTest::newRow("file") << "file:///sign/app/x" << false << false << false;
}

void TestSignUrlPolicy::appUrlsAndCredentials()
{
    QFETCH(QString, url);
    QFETCH(bool, allowedApp);
    QFETCH(bool, sameOriginApp);
    QFETCH(bool, credentialed);
    // Null base and flag "1", as the table comment assumes.
    EnvironmentGuard guard(QByteArray(), QByteArray("1"));
    const SignUrlPolicy policy;
    const QUrl target(url);
    QCOMPARE(policy.isAllowedAppUrl(target), allowedApp);
    QCOMPARE(policy.isSameOriginAppUrl(target), sameOriginApp);
    QCOMPARE(policy.isCredentialedServiceUrl(target), credentialed);
    // The text form, asked twice (the second answer is the remembered one).
    QCOMPARE(policy.isSameOriginAppUrl(url), sameOriginApp);
    QCOMPARE(policy.isSameOriginAppUrl(url), sameOriginApp);
}

// A verdict remembered for a text URL must be dropped when setBaseUrl changes the base. The
// production app page is same-origin at first and not once the base moves to the loopback origin,
// and the loopback page does the reverse. With an empty base, neither the loopback page nor an
// empty URL is same-origin.
void TestSignUrlPolicy::rememberedVerdictFollowsTheBaseUrl()
{
    EnvironmentGuard guard(QByteArray(), QByteArray("1"));
    SignUrlPolicy policy;
    const QString local = QStringLiteral("http://127.0.0.1:8000/sign/app/documents/");
    const QString production = kProduction + QStringLiteral("/sign/app/documents/");
    QVERIFY(policy.isSameOriginAppUrl(production));
    QVERIFY(!policy.isSameOriginAppUrl(local));
    // The flag set to "1" is what lets the loopback base be taken; serviceOrigin then reports it
    // without a trailing slash.
    policy.setBaseUrl(QStringLiteral("http://127.0.0.1:8000"));
    QCOMPARE(policy.serviceOrigin(), QStringLiteral("http://127.0.0.1:8000"));
    QVERIFY(policy.isSameOriginAppUrl(local));
    QVERIFY(!policy.isSameOriginAppUrl(production));
    // An empty base is passed. The test asserts only that the loopback page and an empty URL are
    // no longer same-origin.
    policy.setBaseUrl(QString());
    QVERIFY(!policy.isSameOriginAppUrl(local));
    QVERIFY(!policy.isSameOriginAppUrl(QString()));
}

// The base URL is fixed when the policy is built, but checks that depend on the allow-local flag
// read the environment again at each call.
void TestSignUrlPolicy::environmentIsReadAtEveryCall()
{
    EnvironmentGuard guard(QByteArray("http://127.0.0.1:8000"), QByteArray("1"));
    const SignUrlPolicy policy;
    QCOMPARE(policy.baseUrl(), QStringLiteral("http://127.0.0.1:8000"));
    QVERIFY(policy.allowedAppOrigins().contains(QStringLiteral("http://localhost:8000")));
    // Unsetting the flag in place, without building a new policy, is the point: any cached flag
    // value would make the next checks fail.
    qunsetenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE");
    // The base URL stays; trust decisions follow the environment at once.
    QCOMPARE(policy.baseUrl(), QStringLiteral("http://127.0.0.1:8000"));
    QVERIFY(!policy.allowedAppOrigins().contains(QStringLiteral("http://localhost:8000")));
    // isTrustedApiBase is static, so its answer can only come from the environment, and it now
    // refuses the base the instance still holds.
    QVERIFY(!SignUrlPolicy::isTrustedApiBase(QStringLiteral("http://127.0.0.1:8000")));
    QVERIFY(!policy.isAllowedAppUrl(QUrl(QStringLiteral("http://localhost:8000/sign/app/"))));
}

// An empty input gives production /sign/app/documents/. A relative app path is resolved against
// production, and an absolute URL on an allowed app origin is kept. A foreign host, or a path
// outside /sign/app, falls back to the default page.
void TestSignUrlPolicy::appStartUrl_data()
{
    QTest::addColumn<QString>("appUrl");
    QTest::addColumn<QString>("expected");
    QTest::newRow("default") << "" << kProduction + "/sign/app/documents/";
    QTest::newRow("relative app path") << "/sign/app/inbox/" << kProduction + "/sign/app/inbox/";
    QTest::newRow("portal absolute") << kPortal + "/sign/app/x" << kPortal + "/sign/app/x";
    QTest::newRow("foreign absolute") << "https://evil.example/sign/app/" << kProduction + "/sign/app/documents/";
    QTest::newRow("outside app") << "/admin/" << kProduction + "/sign/app/documents/";
}

void TestSignUrlPolicy::appStartUrl()
{
    QFETCH(QString, appUrl);
    QFETCH(QString, expected);
    // Both variables are unset, so the base is production and no loopback origin is allowed.
    EnvironmentGuard guard{QByteArray(), QByteArray()};
    QCOMPARE(SignUrlPolicy().appStartUrl(appUrl).toString(), expected);
}

// Runs the slots under a QCoreApplication, with no GUI; the .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSignUrlPolicy)
#include "test_signurlpolicy.moc"
