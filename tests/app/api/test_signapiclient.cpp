// SignApiClient against the stand-in service, run in-process on the local development origin
// http://127.0.0.1:8000 (the only local origin the URL policy trusts). A second stand-in on a
// free port plays "another origin" for the redirect tests.
#include "api/signapiclient.h"
#include "sha2digest.h"
#include "standinserver.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

#include <functional>
#include <memory>
#include <stdexcept>

namespace {

// Must match the base URL that initTestCase puts in the environment; initTestCase checks that the
// policy reports exactly this value.
const QString kBase = QStringLiteral("http://127.0.0.1:8000");

// The client reports failures by throwing std::runtime_error, and the tests compare its message
// text; an empty result means the call returned normally. Any other exception type is not caught
// here.
QString errorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::runtime_error &error) {
        return QString::fromUtf8(error.what());
    }
    return QString();
}

// Gives the hex SHA-256 digest that the upload calls expect next to the file.
QString sha256Of(const QByteArray &bytes)
{
    return QString::fromStdString(
        orvane::Sha2Digest::hexOf(orvane::Sha2Algorithm::Sha256, bytes.constData(), std::size_t(bytes.size())));
}

} // namespace

// A single server on port 8000 and a second one on a free port serve every test function. init
// clears their logs and faults, so each test sees only its own requests.
class TestSignApiClient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void apiUrl_data();
    void apiUrl();
    void requestHeadersInOrder();
    void credentialsOnTheWire_data();
    void credentialsOnTheWire();
    void jsonAnswers_data();
    void jsonAnswers();
    void htmlErrorPageIsQuotedShort();
    void downloadsRefusedBeforeSending_data();
    void downloadsRefusedBeforeSending();
    void downloadBytesTypeAndName();
    void downloadFileNameFromServerHeader_data();
    void downloadFileNameFromServerHeader();
    void downloadFailures_data();
    void downloadFailures();
    void redirects_data();
    void redirects();
    void timeout_data();
    void timeout();
    void cancel_data();
    void cancel();
    void transportErrorText_data();
    void transportErrorText();
    void uploadStreamsFileWithFields();
    void uploadAnswers_data();
    void uploadAnswers();
    void uploadFileCannotBeOpened_data();
    void uploadFileCannotBeOpened();
    void clientOnWorkerThread();

private:
    // Creates a document directly on the server, without going through the client, and returns its
    // JSON, including latest_version.download_url and id.
    QJsonObject newDocument(const QString &fileName, const QByteArray &content);
    // Returns an empty path if the file cannot be opened or is written short.
    QString writeFile(const QString &name, const QByteArray &content);
    SignApiClient *client(bool activated);

    // Holds the activated state's root folder and the files written for the upload tests.
    QTemporaryDir m_dir;
    StandinServer m_server;
    StandinServer m_foreign; // another origin
    // The clients keep raw pointers to the policy and the states. They are declared later, so they
    // are destroyed before the objects they point to.
    std::unique_ptr<SignUrlPolicy> m_policy;
    std::unique_ptr<AppState> m_unactivated;
    std::unique_ptr<AppState> m_activated;
    std::unique_ptr<SignApiClient> m_plainClient;
    std::unique_ptr<SignApiClient> m_deviceClient;
};

void TestSignApiClient::initTestCase()
{
    // Both variables are set before SignUrlPolicy is constructed, because the policy reports its
    // base URL from them.
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", kBase.toUtf8());
    QVERIFY(m_dir.isValid());
    // Port 8000 is the one local origin the URL policy trusts; another run may hold it briefly.
    const auto listening = [this] { return m_server.port() == 8000 || m_server.listen(8000); };
    // Retries listen for up to 60 s until port 8000 is free.
    QTRY_VERIFY2_WITH_TIMEOUT(listening(), "port 8000 is taken: stop the demo stand-in first", 60000);
    // Port 0 lets the system pick any free port, so the second origin differs from kBase.
    QVERIFY(m_foreign.listen(0));
    m_policy = std::make_unique<SignUrlPolicy>();
    QCOMPARE(m_policy->baseUrl(), kBase);

    m_unactivated = std::make_unique<AppState>();
    QVERIFY(!m_unactivated->isActivated());
    m_plainClient = std::make_unique<SignApiClient>(m_unactivated.get(), m_policy.get());
    // The unactivated client performs the activation. Its JSON answer is then applied to a second
    // AppState, which makes m_deviceClient the one that sends credentials.
    const QJsonObject activation =
        m_plainClient->postJson(QStringLiteral("/installs/activate"),
                                QJsonObject{{QStringLiteral("activation_code"), m_server.demoActivationCode()},
                                            {QStringLiteral("platform"), QStringLiteral("desktop")}},
                                5000);
    m_activated = std::make_unique<AppState>();
    m_activated->applyActivation(activation, m_dir.filePath(QStringLiteral("root")));
    QVERIFY(m_activated->isActivated());
    m_deviceClient = std::make_unique<SignApiClient>(m_activated.get(), m_policy.get());
}

// Qt runs this before every test function. Only m_server ever gets faults queued, so m_foreign
// needs just its log cleared.
void TestSignApiClient::init()
{
    m_server.clearRequestLog();
    m_server.clearFaults();
    m_foreign.clearRequestLog();
}

// Both clients are owned by the fixture, so callers must not delete the pointer returned here.
SignApiClient *TestSignApiClient::client(bool activated)
{
    return activated ? m_deviceClient.get() : m_plainClient.get();
}

QJsonObject TestSignApiClient::newDocument(const QString &fileName, const QByteArray &content)
{
    return m_server.createDocument(fileName, fileName, content);
}

QString TestSignApiClient::writeFile(const QString &name, const QByteArray &content)
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return path;
}

// Every API path is placed under /sign/api/v1 on the base origin, and any path in the base URL is
// discarded. Without a policy, a fixed public default origin is used.
void TestSignApiClient::apiUrl_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("leading slash") << kBase << "/heartbeat" << kBase + "/sign/api/v1/heartbeat";
    QTest::newRow("no leading slash") << kBase << "jobs/7" << kBase + "/sign/api/v1/jobs/7";
    QTest::newRow("base path prefix is replaced") << kBase + "/tenant/x"
                                                  << "/jobs/pdf" << kBase + "/sign/api/v1/jobs/pdf";
    QTest::newRow("no policy") << QString() << "/heartbeat"
                               << "https://sign.orvane.example/sign/api/v1/heartbeat";
}

void TestSignApiClient::apiUrl()
{
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    SignUrlPolicy policy(base);
    // A null AppState is enough for apiUrl, which only joins URLs.
    SignApiClient client(nullptr, base.isEmpty() ? nullptr : &policy);
    QCOMPARE(client.apiUrl(path).toString(), expected);
}

// rawHeaderList keeps insertion order, so this pins the exact order in which buildRequest sets
// headers.
void TestSignApiClient::requestHeadersInOrder()
{
    const QUrl service = m_deviceClient->apiUrl(QStringLiteral("/heartbeat"));
    const QNetworkRequest withCredentials = m_deviceClient->buildRequest(service, true);
    QCOMPARE(withCredentials.rawHeaderList(),
             (QList<QByteArray>{"User-Agent", "Authorization", "X-Orvane-Sign-Device-Id", "Content-Type"}));
    QCOMPARE(withCredentials.rawHeader("User-Agent"), QByteArray("OrvaneSignNext/0.2.5"));
    QVERIFY(withCredentials.rawHeader("Authorization") == "Bearer " + m_activated->deviceSecret().toUtf8());
    QCOMPARE(withCredentials.rawHeader("X-Orvane-Sign-Device-Id"), m_activated->deviceId().toUtf8());
    QCOMPARE(withCredentials.rawHeader("Content-Type"), QByteArray("application/json"));

    const QNetworkRequest anonymous = m_plainClient->buildRequest(service, false);
    // Without credentials, only the User-Agent header is set; no Content-Type is added.
    QCOMPARE(anonymous.rawHeaderList(), QList<QByteArray>{"User-Agent"});

    // The credential check comes before anything else: a foreign URL never gets a request.
    const QUrl foreign(m_foreign.origin() + QStringLiteral("/sign/api/v1/heartbeat"));
    // The activated client refuses to attach credentials for a foreign origin. The unactivated
    // client has none to attach, so the same call succeeds and simply leaves them out.
    QCOMPARE(errorOf([&] { m_deviceClient->buildRequest(foreign, true); }),
             QStringLiteral("ORVANE_SIGN_AUTH_URL_NOT_ALLOWED"));
    QCOMPARE(m_plainClient->buildRequest(foreign, true).rawHeaderList(),
             (QList<QByteArray>{"User-Agent", "Content-Type"}));
}

void TestSignApiClient::credentialsOnTheWire_data()
{
    QTest::addColumn<bool>("activated");
    QTest::addColumn<QString>("method");
    QTest::newRow("before activation, GET") << false << "GET";
    QTest::newRow("before activation, POST") << false << "POST";
    QTest::newRow("activated, GET") << true << "GET";
    QTest::newRow("activated, POST") << true << "POST";
    QTest::newRow("activated, PATCH") << true << "PATCH";
}

void TestSignApiClient::credentialsOnTheWire()
{
    QFETCH(bool, activated);
    QFETCH(QString, method);
    // The outcome is ignored, because an unactivated or PATCH call may be refused. Only the single
    // request that the server logged is checked.
    errorOf([&] { client(activated)->requestJson(method, QStringLiteral("/documents"), QJsonObject(), 5000); });
    const QJsonArray log = m_server.requestLog();
    QCOMPARE(log.size(), 1);
    const QJsonObject entry = log.first().toObject();
    QCOMPARE(entry.value("method").toString(), method);
    QCOMPARE(entry.value("path").toString(), QStringLiteral("/sign/api/v1/documents"));
    QCOMPARE(entry.value("user_agent").toString(), QStringLiteral("OrvaneSignNext/0.2.5"));
    QCOMPARE(entry.value("authorization").toBool(), activated);
    QCOMPARE(entry.value("bearer_matches").toBool(), activated);
    QCOMPARE(entry.value("device_id").toBool(), activated);
    QCOMPARE(entry.value("device_id_matches").toBool(), activated);
    // GET requests carry no Content-Type; every other method sends application/json.
    QCOMPARE(entry.value("content_type").toString(),
             method == QLatin1String("GET") ? QString() : QStringLiteral("application/json"));
    // Nothing of ours beyond the named headers; the rest is what the network layer always sends.
    const QStringList ordinary{
        "host",         "connection",     "accept-encoding", "accept-language",        "user-agent",
        "content-type", "content-length", "authorization",   "x-orvane-sign-device-id"};
    // Each header that the server saw must be in the list, so an extra custom header fails and its
    // name is printed.
    for (const QJsonValue &name : entry.value("header_names").toArray())
        QVERIFY2(ordinary.contains(name.toString()), qPrintable(name.toString()));
}

// standin_fault and standin_status make the server shape its answer. A 2xx answer without ok still
// succeeds; an error body with code and message becomes "CODE: message"; a bare status gives the
// generic failure code with the number; and an empty 2xx body gives an empty object rather than an
// error.
void TestSignApiClient::jsonAnswers_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expectedError");
    QTest::addColumn<QString>("expectedKey");

    QTest::newRow("success without ok") << "POST"
                                        << "/heartbeat?standin_fault=no_ok" << QString() << "result";
    QTest::newRow("success with ok") << "GET"
                                     << "/documents" << QString() << "documents";
    QTest::newRow("ok false with 200") << "POST"
                                       << "/heartbeat?standin_fault=ok_false"
                                       << "SIGN_STANDIN_REFUSED: The stand-in refused this request." << QString();
    QTest::newRow("500 empty") << "POST"
                               << "/heartbeat?standin_fault=empty&standin_status=500"
                               << "ORVANE_SIGN_API_FAILED_500: backend returned an empty response" << QString();
    QTest::newRow("204 empty") << "POST"
                               << "/heartbeat?standin_fault=empty&standin_status=204" << QString() << QString();
    QTest::newRow("200 empty") << "GET"
                               << "/documents?standin_fault=empty&standin_status=200" << QString() << QString();
    QTest::newRow("error with only a message") << "GET"
                                               << "/documents?standin_fault=error_message_only&standin_status=400"
                                               << "ORVANE_SIGN_API_FAILED_400" << QString();
    QTest::newRow("error code and message") << "GET"
                                            << "/no-such-endpoint"
                                            << "SIGN_ENDPOINT_NOT_FOUND: No such endpoint." << QString();
    // Any status outside 2xx is a failure, whatever the body holds.
    QTest::newRow("status outside 2xx with ok true") << "GET"
                                                     << "/documents?standin_fault=no_ok&standin_status=503"
                                                     << "ORVANE_SIGN_API_FAILED_503" << QString();
    // A 302 without a Location header is not followed; it is treated like any other non-2xx empty
    // answer.
    QTest::newRow("redirect without location counts as failure")
        << "GET"
        << "/documents?standin_fault=empty&standin_status=302"
        << "ORVANE_SIGN_API_FAILED_302: backend returned an empty response" << QString();
}

void TestSignApiClient::jsonAnswers()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, expectedError);
    QFETCH(QString, expectedKey);
    QJsonObject result;
    const QString error = errorOf([&] { result = m_deviceClient->requestJson(method, path, QJsonObject(), 5000); });
    QCOMPARE(error, expectedError);
    // A named key proves that the body was returned; with no key and no error, the result must be
    // an empty object.
    if (expectedError.isEmpty() && !expectedKey.isEmpty())
        QVERIFY(result.contains(expectedKey));
    if (expectedError.isEmpty() && expectedKey.isEmpty())
        QVERIFY(result.isEmpty());
}

// A non-JSON body is quoted in the error, limited to 180 characters, with whitespace runs
// collapsed to single spaces and no newlines or tabs left.
void TestSignApiClient::htmlErrorPageIsQuotedShort()
{
    const QString error =
        errorOf([&] { m_deviceClient->getJson(QStringLiteral("/documents?standin_fault=html_500"), 5000); });
    const QString prefix = QStringLiteral("ORVANE_SIGN_API_FAILED_500: backend returned non-JSON response: ");
    QVERIFY2(error.startsWith(prefix), qPrintable(error));
    const QString excerpt = error.mid(prefix.size());
    QCOMPARE(excerpt.size(), 180); // the page is longer than that
    QVERIFY(excerpt.startsWith(QStringLiteral("<!DOCTYPE html> <html> <head><title>500 Internal Server "
                                              "Error</title></head> <body> <h1>Internal Server Error</h1>")));
    QVERIFY(!excerpt.contains(QStringLiteral("  ")) && !excerpt.contains(QLatin1Char('\n')) &&
            !excerpt.contains(QLatin1Char('\t')));
}

// Relative URLs are resolved against the base. The origin is checked first, so a path outside the
// service paths gets the origin error. Then the path must lie under /sign/app/documents/
// (case-sensitive, dot segments resolved) and end in download/.
void TestSignApiClient::downloadsRefusedBeforeSending_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expectedError");
    QTest::newRow("portal origin") << "https://portal.orvane.example/sign/app/documents/d/download/"
                                   << "ORVANE_SIGN_DOWNLOAD_ORIGIN_NOT_ALLOWED";
    QTest::newRow("other local origin") << "http://localhost:8000/sign/app/documents/d/download/"
                                        << "ORVANE_SIGN_DOWNLOAD_ORIGIN_NOT_ALLOWED";
    QTest::newRow("foreign port") << "http://127.0.0.1:8001/sign/app/documents/d/download/"
                                  << "ORVANE_SIGN_DOWNLOAD_ORIGIN_NOT_ALLOWED";
    QTest::newRow("outside the service paths") << "/files/d/download/"
                                               << "ORVANE_SIGN_DOWNLOAD_ORIGIN_NOT_ALLOWED";
    QTest::newRow("outside documents") << "/sign/app/other/d/download/"
                                       << "ORVANE_SIGN_DOWNLOAD_PATH_NOT_ALLOWED";
    QTest::newRow("api path") << "/sign/api/v1/documents/d/download/"
                              << "ORVANE_SIGN_DOWNLOAD_PATH_NOT_ALLOWED";
    QTest::newRow("not ending in download/") << "/sign/app/documents/d/download"
                                             << "ORVANE_SIGN_DOWNLOAD_PATH_NOT_ALLOWED";
    QTest::newRow("dot segments out of documents") << "/sign/app/documents/../../api/v1/x/download/"
                                                   << "ORVANE_SIGN_DOWNLOAD_PATH_NOT_ALLOWED";
    QTest::newRow("case differs") << "/sign/app/Documents/d/download/"
                                  << "ORVANE_SIGN_DOWNLOAD_PATH_NOT_ALLOWED";
}

void TestSignApiClient::downloadsRefusedBeforeSending()
{
    QFETCH(QString, url);
    QFETCH(QString, expectedError);
    // Both clients must refuse in the same way, so the check does not depend on whether
    // credentials would be sent.
    for (bool activated : {true, false}) {
        QCOMPARE(errorOf([&] { client(activated)->download(url, 5000); }), expectedError);
    }
    // Refusal happens before any request is made, so neither server logs anything.
    QCOMPARE(m_server.requestLog().size(), 0);
    QCOMPARE(m_foreign.requestLog().size(), 0);
}

// download fills the content type and the file name from the response headers when given pointers
// for them.
void TestSignApiClient::downloadBytesTypeAndName()
{
    const QByteArray content = "%PDF-1.4\n% signed bytes\n";
    const QJsonObject document = newDocument(QString::fromUtf8("Sutartis Nr. 5 – galutinė.pdf"), content);
    const QString url = document.value("latest_version").toObject().value("download_url").toString();
    QString contentType;
    QString fileName;
    const QByteArray bytes = m_deviceClient->download(url, 5000, {}, &contentType, &fileName);
    QCOMPARE(bytes, content);
    QCOMPARE(contentType, QStringLiteral("application/pdf"));
    QCOMPARE(fileName, QString::fromUtf8("Sutartis Nr. 5 – galutinė.pdf"));
    // Relative to the base URL, the document's latest version.
    const QString relative = QStringLiteral("/sign/app/documents/%1/download/").arg(document.value("id").toString());
    // A relative path resolves against the base URL and still carries matching credentials.
    QCOMPARE(m_deviceClient->download(relative, 5000), content);
    const QJsonObject entry = m_server.requestLog().last().toObject();
    QVERIFY(entry.value("bearer_matches").toBool() && entry.value("device_id_matches").toBool());
}

void TestSignApiClient::downloadFileNameFromServerHeader_data()
{
    QTest::addColumn<QString>("disposition");
    QTest::addColumn<QString>("expected");
    QTest::newRow("extended beside plain")
        << "attachment; filename=\"a.pdf\"; filename*=UTF-8''%C5%BEodis.pdf" << QString::fromUtf8("žodis.pdf");
    QTest::newRow("raw UTF-8 plain name")
        << QString::fromUtf8("attachment; filename=\"ąžuolas.pdf\"") << QString::fromUtf8("ąžuolas.pdf");
    QTest::newRow("path") << "attachment; filename=\"../../x/y.pdf\""
                          << "y.pdf";
    // Both forbidden characters together become a single underscore, and the trailing dots are
    // stripped.
    QTest::newRow("forbidden and dots") << "attachment; filename=\"*?...\""
                                        << "_";
    // A disposition value without a filename parameter gives an empty name.
    QTest::newRow("none") << "none" << QString();
}

void TestSignApiClient::downloadFileNameFromServerHeader()
{
    QFETCH(QString, disposition);
    QFETCH(QString, expected);
    const QJsonObject document = newDocument(QStringLiteral("x.pdf"), "bytes");
    QUrl url(document.value("latest_version").toObject().value("download_url").toString());
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("standin_disposition"),
                       QString::fromLatin1(QUrl::toPercentEncoding(disposition)));
    url.setQuery(query);
    // The sentinel shows that download overwrites the name even when the header yields none.
    QString fileName = QStringLiteral("unset");
    m_deviceClient->download(url.toString(), 5000, {}, nullptr, &fileName);
    QCOMPARE(fileName, expected);
}

// The number after the failure code is the HTTP status. The last two rows fail without a status
// number: one on a 200 with an empty body, one on a body shorter than announced.
void TestSignApiClient::downloadFailures_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("purge");
    QTest::addColumn<QString>("expectedError");
    QTest::newRow("unknown document") << "unknown" << false << "ORVANE_SIGN_DOWNLOAD_FAILED_404";
    // A null suffix leaves the URL unchanged; purge decides the failure.
    QTest::newRow("purged version") << QString() << true << "ORVANE_SIGN_DOWNLOAD_FAILED_410";
    QTest::newRow("empty body") << "?standin_fault=empty&standin_status=200" << false
                                << "ORVANE_SIGN_DOWNLOAD_EMPTY_FILE";
    QTest::newRow("server error page") << "?standin_fault=html_500" << false << "ORVANE_SIGN_DOWNLOAD_FAILED_500";
    QTest::newRow("cut short") << "?standin_fault=truncated" << false << "ORVANE_SIGN_DOWNLOAD_INCOMPLETE";
}

void TestSignApiClient::downloadFailures()
{
    QFETCH(QString, suffix);
    QFETCH(bool, purge);
    QFETCH(QString, expectedError);
    const QJsonObject version = newDocument(QStringLiteral("f.pdf"), "bytes").value("latest_version").toObject();
    QString url = version.value("download_url").toString();
    if (suffix == QLatin1String("unknown"))
        url = QStringLiteral("/sign/app/documents/unknown/download/");
    else
        url += suffix;
    if (purge) {
        QNetworkAccessManager network;
        // The purge goes to the server's own endpoint through a plain QNetworkAccessManager, so
        // the client under test is not involved.
        QNetworkReply *reply = network.post(QNetworkRequest(QUrl(m_server.origin() + "/__standin/versions/" +
                                                                 version.value("id").toString() + "/purge")),
                                            QByteArray());
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(5000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        // The reply is deleted only after finished has fired.
        delete reply;
    }
    // Only the code before the first colon is compared, because any text after it may vary.
    QCOMPARE(errorOf([&] { m_deviceClient->download(url, 5000); }).section(QLatin1Char(':'), 0, 0), expectedError);
}

// A redirect to another origin is always refused, with the error kind of the operation. A redirect
// within the service is followed with credentials; 307 and 308 keep the method and body, while 301
// and 302 continue as GET.
void TestSignApiClient::redirects_data()
{
    QTest::addColumn<bool>("activated");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("foreignTarget");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expectedError");
    QTest::newRow("json to another origin") << true << "json" << true << 302 << "ORVANE_SIGN_AUTH_URL_NOT_ALLOWED";
    QTest::newRow("json 307 to another origin") << true << "json" << true << 307 << "ORVANE_SIGN_AUTH_URL_NOT_ALLOWED";
    QTest::newRow("json to another origin, not activated")
        << false << "json" << true << 302 << "ORVANE_SIGN_AUTH_URL_NOT_ALLOWED";
    QTest::newRow("download to another origin")
        << true << "download" << true << 302 << "ORVANE_SIGN_DOWNLOAD_ORIGIN_NOT_ALLOWED";
    QTest::newRow("json within the service") << true << "json" << false << 302 << QString();
    QTest::newRow("json 308 within the service") << true << "json" << false << 308 << QString();
    QTest::newRow("download within the service") << true << "download" << false << 301 << QString();
}

void TestSignApiClient::redirects()
{
    QFETCH(bool, activated);
    QFETCH(QString, operation);
    QFETCH(bool, foreignTarget);
    QFETCH(int, status);
    QFETCH(QString, expectedError);
    const QJsonObject document = newDocument(QStringLiteral("r.pdf"), "redirected bytes");
    const QString downloadPath =
        QUrl(document.value("latest_version").toObject().value("download_url").toString()).path();
    const QString target = foreignTarget ? m_foreign.origin() : kBase;
    // The target origin is percent-encoded so that it survives as a single query value.
    const QString query = QStringLiteral("?standin_fault=redirect&standin_status=%1&standin_redirect=%2")
                              .arg(status)
                              .arg(QString::fromLatin1(QUrl::toPercentEncoding(target)));
    // For 307 and 308 a POST with a body is sent, so the test can see that the hop keeps both;
    // other statuses use a plain GET.
    const bool keepsMethod = status == 307 || status == 308;
    const QString error = errorOf([&] {
        if (operation == QLatin1String("download"))
            client(activated)->download(downloadPath + query, 5000);
        else if (keepsMethod)
            client(activated)->postJson("/heartbeat" + query, QJsonObject{{"x", 1}}, 5000);
        else
            client(activated)->getJson("/documents" + query, 5000);
    });
    QCOMPARE(error, expectedError);
    // Whatever happened, nothing reached the other origin.
    QCOMPARE(m_foreign.requestLog().size(), 0);
    const QJsonArray log = m_server.requestLog();
    if (!foreignTarget) {
        // The first entry is the redirect answer and the second is the followed hop.
        QCOMPARE(log.size(), 2); // the redirect and its hop
        const QJsonObject hop = log.at(1).toObject();
        QVERIFY(hop.value("bearer_matches").toBool());
        QCOMPARE(hop.value("method").toString(), QString::fromLatin1(keepsMethod ? "POST" : "GET"));
        if (keepsMethod)
            QCOMPARE(hop.value("body_bytes").toInt(), 7); // the body went along
    } else {
        // Only the first request is logged; the hop to the foreign origin is refused before it is
        // sent.
        QCOMPARE(log.size(), 1);
    }
}

void TestSignApiClient::timeout_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("no answer") << "/documents?standin_fault=no_answer";
    // Data keeps trickling in, so this row passes only if the 300 ms budget limits the whole call.
    QTest::newRow("slow drip") << "/documents?standin_fault=slow_drip&standin_drip_ms=200";
}

void TestSignApiClient::timeout()
{
    QFETCH(QString, path);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(errorOf([&] { m_deviceClient->getJson(path, 300); }), QStringLiteral("ORVANE_SIGN_NETWORK_TIMEOUT"));
    const qint64 elapsed = clock.elapsed();
    // The lower bound shows that the call does not give up early; 1500 ms leaves slack for the
    // test machine.
    QVERIFY2(elapsed >= 300 && elapsed < 1500, qPrintable(QString::number(elapsed)));
}

void TestSignApiClient::cancel_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("json") << "json";
    QTest::newRow("download") << "download";
    QTest::newRow("upload") << "upload";
}

void TestSignApiClient::cancel()
{
    QFETCH(QString, operation);
    const QString download =
        newDocument(QStringLiteral("c.pdf"), "x").value("latest_version").toObject().value("download_url").toString();
    const QString file = writeFile(QStringLiteral("cancel.bin"), QByteArray(4096, 'c'));
    // Queues one no_answer fault, so the first request hangs until the client itself stops
    // waiting.
    m_server.queueFault({QStringLiteral("no_answer"), 0, QString(), 1, QString(), 0});
    QElapsedTimer clock;
    clock.start();
    constexpr qint64 cancelAt = 150;
    // The client polls this test while it waits. It turns true 150 ms after the start, well before
    // the 10 s timeout.
    const SignApiClient::CancelTest cancelTest = [&] { return clock.elapsed() >= cancelAt; };
    const QString error = errorOf([&] {
        if (operation == QLatin1String("json"))
            m_deviceClient->requestJson(QStringLiteral("GET"), QStringLiteral("/documents"), QJsonObject(), 10000,
                                        cancelTest);
        else if (operation == QLatin1String("download"))
            m_deviceClient->download(download, 10000, cancelTest);
        else
            m_deviceClient->uploadDocument(file, QStringLiteral("cancel.bin"), sha256Of(QByteArray(4096, 'c')),
                                           QJsonObject(), 10000, cancelTest);
    });
    const qint64 late = clock.elapsed() - cancelAt;
    QCOMPARE(error, QStringLiteral("ORVANE_SIGN_NETWORK_CANCELLED"));
    // The client must return within 60 ms after cancellation, so it must poll at least that often.
    QVERIFY2(late < 60, qPrintable(QStringLiteral("returned %1 ms after the cancel test turned true").arg(late)));
    // Exactly one request reached the server: the call was stopped, not retried.
    QCOMPARE(m_server.requestLog().size(), 1);
}

// Transport failures reach the caller as the network layer's own error text, with no code prefix.
void TestSignApiClient::transportErrorText_data()
{
    QTest::addColumn<bool>("refused");
    QTest::newRow("connection dropped") << false;
    QTest::newRow("connection refused") << true;
}

void TestSignApiClient::transportErrorText()
{
    QFETCH(bool, refused);
    const QString path = refused ? QStringLiteral("/documents") : QStringLiteral("/documents?standin_fault=close");
    // A closed server gives a refused connection; the close fault makes the server drop it
    // mid-request instead.
    if (refused)
        m_server.close();
    // The network layer's own text for the same request, asked without the client.
    QNetworkAccessManager network;
    QNetworkReply *plain = network.get(QNetworkRequest(m_deviceClient->apiUrl(path)));
    QSignalSpy finished(plain, &QNetworkReply::finished);
    QVERIFY(finished.wait(5000));
    const QString expected = plain->errorString();
    delete plain;

    const QString error = errorOf([&] { m_deviceClient->getJson(path, 5000); });
    // The listener is restored before any assertion, so a failing comparison cannot leave port
    // 8000 closed for the tests that follow.
    if (refused)
        QVERIFY(m_server.listen(8000));
    QVERIFY(!expected.isEmpty());
    QCOMPARE(error, expected);
    QVERIFY(!error.startsWith(QLatin1String("ORVANE_SIGN_")));
}

void TestSignApiClient::uploadStreamsFileWithFields()
{
    // 300 KiB of a pattern (i*31 mod 251) that does not repeat every 256 bytes, so misplaced
    // chunks would change the hash.
    QByteArray content(300 * 1024, Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 31 % 251);
    const QString path = writeFile(QStringLiteral("upload.pdf"), content);
    const QString hash = sha256Of(content);
    const QJsonObject response = m_deviceClient->uploadDocument(
        path, QString::fromUtf8("Ataskaita ą.pdf"), hash,
        QJsonObject{{"title", "  Metinė ataskaita  "}, {"category", "reports"}, {"ignored", "x"}}, 10000);
    const QJsonObject document = response.value("document").toObject();
    QCOMPARE(document.value("title").toString(), QString::fromUtf8("Metinė ataskaita"));
    QCOMPARE(document.value("category").toString(), QStringLiteral("reports"));
    const QJsonObject version = document.value("latest_version").toObject();
    QCOMPARE(version.value("file_hash").toString(), hash);
    QCOMPARE(version.value("output_filename").toString(), QString::fromUtf8("Ataskaita ą.pdf"));
    const QJsonObject entry = m_server.requestLog().last().toObject();
    // A multipart body with a generated boundary is sent to the uploads path, with credentials.
    QCOMPARE(entry.value("path").toString(), QStringLiteral("/sign/api/v1/documents/uploads"));
    QVERIFY(entry.value("content_type").toString().startsWith(QLatin1String("multipart/form-data; boundary=")));
    QVERIFY(entry.value("bearer_matches").toBool());

    // A hostile name stays one quoted value: its quote and line break cannot add a part header.
    const QJsonObject hostile =
        m_deviceClient->uploadDocument(path, QStringLiteral("x.pdf\"\r\nX-Injected: 1"), hash, QJsonObject(), 10000);
    // The quote, CR and LF are percent-encoded as %22%0D%0A, so the name stays within one header
    // value.
    QCOMPARE(hostile.value("document").toObject().value("latest_version").toObject().value("output_filename").toString(),
             QStringLiteral("x.pdf%22%0D%0AX-Injected: 1"));

    // Blank fields are left out.
    const QJsonObject untitled =
        m_deviceClient->uploadDocument(path, QStringLiteral("u.pdf"), hash, QJsonObject{{"title", "   "}}, 10000);
    // A title of only spaces is dropped, and the document then takes its file name as title.
    QCOMPARE(untitled.value("document").toObject().value("title").toString(), QStringLiteral("u.pdf"));
}

// Upload answers are stricter than JSON calls: an empty 200 body, an ok without document and a
// redirect all fail. A status of 0 lets the fault use its own status, as in the html_500 row,
// which still fails with 500.
void TestSignApiClient::uploadAnswers_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("wrongHash");
    QTest::addColumn<QString>("expectedError");
    QTest::newRow("hash refused by the service")
        << QString() << 0 << true << "SIGN_UPLOAD_HASH_MISMATCH: The file does not match its sha256.";
    QTest::newRow("html page") << "html_500" << 0 << false
                               << "ORVANE_SIGN_UPLOAD_FAILED_500: backend returned non-JSON response: <!DOCTYPE html>";
    QTest::newRow("empty body") << "empty" << 200 << false
                                << "ORVANE_SIGN_UPLOAD_FAILED_200: backend returned non-JSON response: ";
    QTest::newRow("without ok") << "no_ok" << 0 << false << "ORVANE_SIGN_UPLOAD_FAILED_200";
    QTest::newRow("ok false") << "ok_false" << 0 << false << "SIGN_STANDIN_REFUSED: The stand-in refused this request.";
    QTest::newRow("ok without document") << "ok_only" << 0 << false << "ORVANE_SIGN_UPLOAD_FAILED_200";
    QTest::newRow("only a message") << "error_message_only" << 422 << false << "ORVANE_SIGN_UPLOAD_FAILED_422";
    QTest::newRow("redirect is not followed")
        << "redirect" << 307 << false << "ORVANE_SIGN_UPLOAD_FAILED_307: backend returned non-JSON response: Moved";
}

void TestSignApiClient::uploadAnswers()
{
    QFETCH(QString, fault);
    QFETCH(int, status);
    QFETCH(bool, wrongHash);
    QFETCH(QString, expectedError);
    const QByteArray content = "upload answer test";
    const QString path = writeFile(QStringLiteral("answer.txt"), content);
    if (!fault.isEmpty())
        m_server.queueFault(
            {fault, status, QStringLiteral("/sign/api/v1/documents/uploads"), 1, m_foreign.origin(), 0});
    const QString error = errorOf([&] {
        m_deviceClient->uploadDocument(path, QStringLiteral("answer.txt"),
                                       wrongHash ? sha256Of("other") : sha256Of(content), QJsonObject(), 5000);
    });
    // Rows ending in ": " or "<!DOCTYPE html>" only fix a prefix, because the quoted body after
    // them varies; every other row must match in full.
    QVERIFY2(error.startsWith(expectedError), qPrintable(error));
    if (!expectedError.endsWith(QLatin1String(": ")) && !expectedError.endsWith(QLatin1String("<!DOCTYPE html>")))
        QCOMPARE(error, expectedError);
    // The redirect fault points at the foreign origin, which must still see no request.
    QCOMPARE(m_foreign.requestLog().size(), 0);
}

void TestSignApiClient::uploadFileCannotBeOpened_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("missing file") << "does-not-exist.pdf";
    QTest::newRow("a folder") << "folder";
}

void TestSignApiClient::uploadFileCannotBeOpened()
{
    QFETCH(QString, name);
    // The folder exists so that the "folder" row names a directory, which cannot be read as a
    // file.
    QDir(m_dir.path()).mkpath(QStringLiteral("folder"));
    const QString error = errorOf(
        [&] { m_deviceClient->uploadDocument(m_dir.filePath(name), name, sha256Of("x"), QJsonObject(), 5000); });
    QCOMPARE(error, QStringLiteral("ORVANE_SIGN_UPLOAD_FILE_READ_FAILED"));
    // The read failure is raised before anything is sent.
    QCOMPARE(m_server.requestLog().size(), 0);
}

void TestSignApiClient::clientOnWorkerThread()
{
    // As the bridge runs it: a client of its own, with its own device state, on a pool thread,
    // while this thread keeps serving the stand-in.
    QFuture<QString> call = QtConcurrent::run([] {
        AppState state;
        SignUrlPolicy policy;
        SignApiClient client(&state, &policy);
        try {
            return client.getJson(QStringLiteral("/documents"), 5000).value(QLatin1String("ok")).toBool()
                       ? QStringLiteral("ok")
                       : QStringLiteral("not ok");
        } catch (const std::runtime_error &error) {
            return QString::fromUtf8(error.what());
        }
    });
    // QTRY keeps this thread's event loop running while it waits, so the server on this thread can
    // answer; blocking on result() here would hang.
    QTRY_VERIFY_WITH_TIMEOUT(call.isFinished(), 10000);
    QCOMPARE(call.result(), QStringLiteral("ok"));
    QVERIFY(m_server.requestLog().last().toObject().value("bearer_matches").toBool());
}

// QTEST_MAIN creates an application object, which the network classes and the in-process servers
// need.
QTEST_MAIN(TestSignApiClient)
#include "test_signapiclient.moc"
