// The stand-in service: its HTTP layer with hostile input, the multipart parser, the endpoints
// the desktop program relies on, the fault modes, the request log and the program itself.
#include "desktopbodycheck.h"
#include "multipartform.h"
#include "sha2digest.h"
#include "standinserver.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Everything one HTTP exchange returned: status 0 and empty members when no answer came, the body
// also parsed as a JSON object (empty when it is not one) and headers keyed by lower-cased name.
struct Answer
{
    int status = 0;
    QByteArray body;
    QJsonObject json;
    // QMap insert replaces, so a header repeated in the reply keeps only its last value.
    QMap<QByteArray, QByteArray> headers;
};

// Hex SHA-256 of the bytes, the value the server reports as file_hash and checks uploads against.
QString sha256Of(const QByteArray &bytes)
{
    return QString::fromStdString(
        orvane::Sha2Digest::hexOf(orvane::Sha2Algorithm::Sha256, bytes.constData(), std::size_t(bytes.size())));
}

} // namespace

// Every test talks to one in-process server over real sockets, through QNetworkAccessManager or
// raw bytes, using the device credentials made once in initTestCase, and checks answers, the
// request log and the state snapshot.
class TestStandinServer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void multipart_data();
    void multipart();
    void hostileRequests_data();
    void hostileRequests();
    void keepAliveAndContinue();
    void activation_data();
    void activation();
    void apiWantsDeviceCredentials_data();
    void apiWantsDeviceCredentials();
    void uploadChecksHash();
    void jobs_data();
    void jobs();
    void invitations();
    void deliveryAcknowledgement_data();
    void deliveryAcknowledgement();
    void downloadsAndTheirFaults();
    void webPages_data();
    void webPages();
    void desktopBodyShapes_data();
    void desktopBodyShapes();
    void headAnswerCarriesNoBody();
    void requestLogKeepsNoSecrets();
    void programPrintsPortAndCode();
    void devicesOutliveARestartWithTheDeviceFile();

private:
    // Sends any method to the server with the saved device credentials unless credentials is
    // false; a body is labelled with contentType.
    Answer call(const QByteArray &method, const QString &path, const QByteArray &body = QByteArray(),
                bool credentials = true, const QByteArray &contentType = "application/json");
    Answer callJson(const QByteArray &method, const QString &path, const QJsonObject &body)
    {
        return call(method, path, QJsonDocument(body).toJson(QJsonDocument::Compact));
    }
    // Writes bytes exactly as given, so malformed requests reach the server unchanged, and returns
    // everything received.
    QByteArray rawExchange(const QByteArray &request, int waitMs = 3000);
    // Uploads content as a two-part form with its correct hash and returns the created document,
    // or an empty object when the answer has none.
    QJsonObject uploadDocument(const QByteArray &content, const QString &fileName);

    StandinServer m_server;
    QNetworkAccessManager m_network;
    // Device secret and id from the activation in initTestCase; without them every authenticated
    // call answers 401.
    QByteArray m_secret;
    QByteArray m_deviceId;
};

void TestStandinServer::initTestCase()
{
    QVERIFY(m_server.listen(0));
    m_server.setDemoActivationCode(QStringLiteral("TEST-CODE-1"));
    // The code is padded with spaces, so a 200 shows the server trims it before comparing.
    const Answer activated =
        callJson("POST", "/sign/api/v1/installs/activate", QJsonObject{{"activation_code", "  TEST-CODE-1 "}});
    QCOMPARE(activated.status, 200);
    // Saved for all later calls; the checks below stop the run if activation gave no credentials.
    m_secret = activated.json.value("device_secret").toString().toUtf8();
    m_deviceId = activated.json.value("device_id").toString().toUtf8();
    QVERIFY(!m_secret.isEmpty() && !m_deviceId.isEmpty());
}

// Runs before each test function: an empty log lets requestLogKeepsNoSecrets count only its own
// two requests, no fault is left pending, and jobs complete unless a row sets another mode.
void TestStandinServer::init()
{
    m_server.clearRequestLog();
    m_server.clearFaults();
    m_server.setJobMode(QStringLiteral("complete"));
}

Answer TestStandinServer::call(const QByteArray &method, const QString &path, const QByteArray &body, bool credentials,
                               const QByteArray &contentType)
{
    QNetworkRequest request(QUrl(m_server.origin() + path));
    // Manual redirects so the /sign/app/ row sees the 302 itself instead of its target page.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (credentials) {
        request.setRawHeader("Authorization", "Bearer " + m_secret);
        request.setRawHeader("X-Orvane-Sign-Device-Id", m_deviceId);
    }
    // Content-Type only accompanies a body, so GET and DELETE go without one.
    if (!body.isEmpty())
        request.setRawHeader("Content-Type", contentType);
    // sendCustomRequest lets one helper issue GET, POST and DELETE alike.
    QNetworkReply *reply = m_network.sendCustomRequest(request, method, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // The spy is created after sending, so a reply already finished is caught by isFinished
    // instead; if the 5-second wait runs out, status reads 0 and the caller's comparison fails
    // rather than hanging.
    if (!reply->isFinished())
        finished.wait(5000);
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.json = QJsonDocument::fromJson(answer.body).object();
    for (const auto &pair : reply->rawHeaderPairs())
        answer.headers.insert(pair.first.toLower(), pair.second);
    // The reply belongs to the caller of sendCustomRequest, so it is deleted here after its data
    // is copied out.
    delete reply;
    return answer;
}

// Returns nothing if the connection is not made within 3 seconds; otherwise reads until the server
// disconnects or waitMs passes, so an answer without Connection: close keeps the loop running to
// the deadline.
QByteArray TestStandinServer::rawExchange(const QByteArray &request, int waitMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server.port());
    if (!socket.waitForConnected(3000))
        return QByteArray();
    socket.write(request);
    QByteArray received;
    QElapsedTimer clock;
    clock.start();
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < waitMs) {
        // New spies each pass count only this pass's signals; the 200 ms wait ends early on data
        // or on disconnect.
        QSignalSpy ready(&socket, &QTcpSocket::readyRead);
        QSignalSpy closed(&socket, &QTcpSocket::disconnected);
        if (socket.bytesAvailable() == 0)
            QTest::qWaitFor([&] { return ready.count() > 0 || closed.count() > 0; }, 200);
        received += socket.readAll();
    }
    // Collects bytes that arrived together with the disconnect, after the loop's state check
    // failed.
    received += socket.readAll();
    return received;
}

QJsonObject TestStandinServer::uploadDocument(const QByteArray &content, const QString &fileName)
{
    const QByteArray boundary = "b0undary";
    // The sha256 part carries the correct hash of content, so the upload is accepted and the
    // document comes back.
    QByteArray body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                      fileName.toUtf8() + "\"\r\n\r\n" + content + "\r\n--" + boundary +
                      "\r\nContent-Disposition: form-data; name=\"sha256\"\r\n\r\n" + sha256Of(content).toLatin1() +
                      "\r\n--" + boundary + "--\r\n";
    // The boundary is quoted in the header, which the parser must strip before matching delimiters
    // in the body.
    return call("POST", "/sign/api/v1/documents/uploads", body, true,
                "multipart/form-data; boundary=\"" + boundary + "\"")
        .json.value("document")
        .toObject();
}

// Each row gives the content type, the body, whether parsing succeeds, and for successes the
// name=content of every part in order.
void TestStandinServer::multipart_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("namesAndContents");

    const QByteArray type = "multipart/form-data; boundary=XyZ";
    // Content runs from the blank line after a part's head to the CRLF before the next delimiter,
    // so the CRLF inside it survives, giving "PDF\r\nbytes".
    QTest::newRow("two parts") << type
                               << QByteArray(
                                      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n"
                                      "Content-Type: application/pdf\r\n\r\nPDF\r\nbytes\r\n--XyZ\r\n"
                                      "Content-Disposition: form-data; name=\"sha256\"\r\n\r\nabc\r\n--XyZ--\r\n")
                               << true << QStringList{"file=PDF\r\nbytes", "sha256=abc"};
    // The media type matches regardless of case, other parameters are ignored, a quoted boundary
    // may hold a space, text before the first delimiter is skipped and an empty part yields "t=".
    QTest::newRow("quoted boundary, preamble")
        << QByteArray("Multipart/Form-Data; charset=x; boundary=\"q q\"")
        << QByteArray("junk\r\n--q q\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n\r\n--q q--") << true
        << QStringList{"t="};
    // The delimiter text appears mid-line inside the content and must not end the part.
    QTest::newRow("boundary inside content")
        << type << QByteArray("--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\na--XyZb\r\n--XyZ--") << true
        << QStringList{"f=a--XyZb"};
    // A multipart type without a boundary parameter fails whatever the body holds.
    QTest::newRow("no boundary") << QByteArray("multipart/form-data") << QByteArray("--\r\n") << false << QStringList();
    QTest::newRow("not multipart") << QByteArray("application/json; boundary=XyZ") << QByteArray("--XyZ--") << false
                                   << QStringList();
    QTest::newRow("boundary absent from body") << type << QByteArray("hello") << false << QStringList();
    // The last part is never closed, so the whole form is refused rather than returned partly.
    QTest::newRow("no closing delimiter")
        << type << QByteArray("--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc") << false
        << QStringList();
    QTest::newRow("head never ends") << type << QByteArray("--XyZ\r\nContent-Disposition: form-data; name=\"f\"")
                                     << false << QStringList();
    // A delimiter followed by neither a line end nor "--" is refused.
    QTest::newRow("garbage after delimiter") << type << QByteArray("--XyZxx") << false << QStringList();
    // A 500-character boundary is refused even with an empty body.
    QTest::newRow("huge boundary") << QByteArray("multipart/form-data; boundary=" + QByteArray(500, 'a'))
                                   << QByteArray() << false << QStringList();
}

void TestStandinServer::multipart()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QStringList, namesAndContents);
    MultipartForm form;
    // Failing rows check only the result of parse; parts are read only after success.
    QCOMPARE(form.parse(contentType, body), ok);
    if (!ok)
        return;
    QStringList seen;
    for (const MultipartForm::Part &part : form.parts())
        seen << part.name + QLatin1Char('=') + QString::fromUtf8(form.content(part));
    QCOMPARE(seen, namesAndContents);
}

// Each row expects a status line prefix; the trailing space keeps "400" from matching a longer
// code.
void TestStandinServer::hostileRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::newRow("garbage line") << QByteArray("HELLO\r\n\r\n") << QByteArray("HTTP/1.1 400 ");
    QTest::newRow("not HTTP/1") << QByteArray("GET / HTTP/2.0\r\n\r\n") << QByteArray("HTTP/1.1 400 ");
    // A single 70000-byte header line with no closing blank line; the server must answer 431
    // without waiting for the head to end.
    QTest::newRow("head too large") << QByteArray("GET / HTTP/1.1\r\nX: " + QByteArray(70000, 'a'))
                                    << QByteArray("HTTP/1.1 431 ");
    // Chunked bodies are refused with 411, which asks for a Content-Length instead.
    QTest::newRow("chunked body")
        << QByteArray("POST /sign/api/v1/heartbeat HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
        << QByteArray("HTTP/1.1 411 ");
    QTest::newRow("bad length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n")
                                << QByteArray("HTTP/1.1 400 ");
    QTest::newRow("negative length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n")
                                     << QByteArray("HTTP/1.1 400 ");
    // The length is rejected by size from the head alone, before any body bytes arrive.
    QTest::newRow("body too large") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n")
                                    << QByteArray("HTTP/1.1 413 ");
    QTest::newRow("unknown path") << QByteArray("GET /etc/passwd HTTP/1.1\r\nConnection: close\r\n\r\n")
                                  << QByteArray("HTTP/1.1 404 ");
    // The two headers pick a fault and status for this request only, replacing the page that would
    // otherwise answer 200.
    QTest::newRow("fault chosen by header") << QByteArray("GET /sign/app/documents/ HTTP/1.1\r\nX-Standin-Fault: "
                                                          "empty\r\nX-Standin-Status: 418\r\nConnection: close\r\n\r\n")
                                            << QByteArray("HTTP/1.1 418 ");
    QTest::newRow("api without credentials")
        << QByteArray("GET /sign/api/v1/documents HTTP/1.1\r\nConnection: close\r\n\r\n")
        << QByteArray("HTTP/1.1 401 ");
}

void TestStandinServer::hostileRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);
    const QByteArray received = rawExchange(request);
    QVERIFY2(received.startsWith(statusLine), received.left(60).constData());
    // Every answer here must close the connection, including rows whose request asked for it and
    // those the server refuses.
    QVERIFY(received.contains("\r\nConnection: close\r\n"));
}

void TestStandinServer::keepAliveAndContinue()
{
    // Two requests written at once on one connection: two answers, in order.
    const QByteArray pipelined = "GET /sign/app/static/app.css HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // The first request lacks Connection: close, so the server keeps the connection and must
    // answer the second one too.
    const QByteArray both = rawExchange(pipelined);
    QVERIFY(both.startsWith("HTTP/1.1 200 "));
    QCOMPARE(both.count("HTTP/1.1 "), 2);
    // A position above zero means the 404 came after the first answer, so the order was kept.
    QVERIFY(both.indexOf("HTTP/1.1 404 ") > 0);

    // "Expect: 100-continue" gets the interim answer before the body is sent.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server.port());
    QVERIFY(socket.waitForConnected(3000));
    // Only the head is written; the server must send the interim answer before it can expect the
    // two body bytes.
    socket.write("POST /sign/api/v1/installs/activate HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(socket.bytesAvailable() > 0, 3000);
    QCOMPARE(socket.readAll(), QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
    socket.write("{}");
    QTRY_VERIFY_WITH_TIMEOUT(socket.bytesAvailable() > 0, 3000);
    // An empty JSON object has no activation code and is refused like a wrong code, with 403
    // rather than 400.
    QVERIFY(socket.readAll().startsWith("HTTP/1.1 403 "));
}

void TestStandinServer::activation_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("errorCode");
    QTest::newRow("demo code") << QByteArray("{\"activation_code\":\"TEST-CODE-1\",\"platform\":\"desktop\"}") << 200
                               << QString();
    QTest::newRow("wrong code") << QByteArray("{\"activation_code\":\"TEST-CODE-2\"}") << 403
                                << "SIGN_ACTIVATION_CODE_INVALID";
    // An empty code is treated as wrong, with the same error code.
    QTest::newRow("empty code") << QByteArray("{\"activation_code\":\"\"}") << 403 << "SIGN_ACTIVATION_CODE_INVALID";
    // Bodies that are not a JSON object fail earlier, with 400 and a separate error code.
    QTest::newRow("not JSON") << QByteArray("code=TEST-CODE-1") << 400 << "SIGN_BAD_REQUEST";
    QTest::newRow("JSON array") << QByteArray("[\"TEST-CODE-1\"]") << 400 << "SIGN_BAD_REQUEST";
}

void TestStandinServer::activation()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, errorCode);
    // Sent without device credentials, since activation is what produces them.
    const Answer answer = call("POST", "/sign/api/v1/installs/activate", body, false);
    QCOMPARE(answer.status, status);
    if (status != 200) {
        // The default of true makes a missing "ok" member fail this check too.
        QCOMPARE(answer.json.value("ok").toBool(true), false);
        QCOMPARE(answer.json.value("error").toObject().value("code").toString(), errorCode);
        QVERIFY(!answer.json.value("error").toObject().value("message").toString().isEmpty());
        return;
    }
    QVERIFY(answer.json.value("ok").toBool());
    for (const char *key : {"device_id", "device_secret", "workspace_id", "app_url", "api_base"})
        QVERIFY2(!answer.json.value(QLatin1String(key)).toString().isEmpty(), key);
    // The API base is built from the server's own origin, so it reflects the port chosen at listen
    // time.
    QCOMPARE(answer.json.value("api_base").toString(), m_server.origin() + "/sign/api/v1");
    QVERIFY(answer.json.value("license").isObject());
    QVERIFY(answer.json.value("signer_profile").isObject());
    // The code is never recorded with the activation.
    QVERIFY(!QJsonDocument(m_server.stateSnapshot()).toJson().contains("TEST-CODE-1"));
}

void TestStandinServer::apiWantsDeviceCredentials_data()
{
    // The value "right" is a marker replaced below by the real secret or device id; other values
    // are sent as written.
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QByteArray>("deviceId");
    QTest::addColumn<int>("status");
    QTest::newRow("none") << QByteArray() << QByteArray() << 401;
    QTest::newRow("wrong secret") << QByteArray("Bearer nope") << QByteArray("right") << 401;
    // As authorization, "right" becomes the real bearer, so this row pairs the real secret with
    // another device's id.
    QTest::newRow("right secret, other device") << QByteArray("right") << QByteArray("other") << 401;
    QTest::newRow("right secret, no device header") << QByteArray("right") << QByteArray() << 401;
    QTest::newRow("both right") << QByteArray("right") << QByteArray("right") << 200;
}

void TestStandinServer::apiWantsDeviceCredentials()
{
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, deviceId);
    QFETCH(int, status);
    // Both paths must refuse bad credentials the same way before looking at the body.
    for (const QString &path :
         {QStringLiteral("/sign/api/v1/heartbeat"), QStringLiteral("/sign/api/v1/delivery/ack")}) {
        QNetworkRequest request(QUrl(m_server.origin() + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        if (!authorization.isEmpty())
            request.setRawHeader("Authorization", authorization == "right" ? "Bearer " + m_secret : authorization);
        if (!deviceId.isEmpty())
            request.setRawHeader("X-Orvane-Sign-Device-Id", deviceId == "right" ? m_deviceId : deviceId);
        QNetworkReply *reply = m_network.post(request, QByteArray("{\"app_version\":\"0.2.5\"}"));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(5000));
        const int answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        delete reply;
        if (path.endsWith(QLatin1String("ack")) && status == 200)
            QCOMPARE(answered, 404); // authenticated, but no such version
        else
            QCOMPARE(answered, status);
    }
    // Only an accepted heartbeat is recorded; last() reads the newest, so heartbeats from earlier
    // rows do not matter.
    if (status == 200)
        QCOMPARE(
            m_server.stateSnapshot().value("heartbeats").toArray().last().toObject().value("app_version").toString(),
            QStringLiteral("0.2.5"));
}

void TestStandinServer::uploadChecksHash()
{
    // A non-ASCII file name must come back unchanged as output_filename, and a .pdf name is
    // reported with the PDF MIME type.
    const QJsonObject document = uploadDocument("document body", QString::fromUtf8("Sutartis ą.pdf"));
    const QJsonObject version = document.value("latest_version").toObject();
    QCOMPARE(version.value("file_hash").toString(), sha256Of("document body"));
    QCOMPARE(version.value("output_filename").toString(), QString::fromUtf8("Sutartis ą.pdf"));
    QCOMPARE(version.value("mime_type").toString(), QStringLiteral("application/pdf"));

    const QByteArray boundary = "zz";
    // The file part holds "abc" but the hash is of "abd", so the server must recompute the hash
    // and refuse.
    const QByteArray wrong = "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nabc\r\n"
                             "--zz\r\nContent-Disposition: form-data; name=\"sha256\"\r\n\r\n" +
                             sha256Of("abd").toLatin1() + "\r\n--zz--\r\n";
    const Answer refused =
        call("POST", "/sign/api/v1/documents/uploads", wrong, true, "multipart/form-data; boundary=zz");
    QCOMPARE(refused.status, 400);
    QCOMPARE(refused.json.value("error").toObject().value("code").toString(),
             QStringLiteral("SIGN_UPLOAD_HASH_MISMATCH"));
}

void TestStandinServer::jobs_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("mode");
    // The entry "resume" is a control call that releases a job waiting for a PIN, not a status.
    QTest::addColumn<QStringList>("statuses"); // the start answer, then each poll
    QTest::addColumn<int>("outputs");
    QTest::newRow("convert") << "convert_to_pdf"
                             << "complete" << QStringList{"RUNNING", "COMPLETED", "COMPLETED"} << 1;
    // A split of the first document yields three output versions.
    QTest::newRow("split") << "split"
                           << "complete" << QStringList{"RUNNING", "COMPLETED"} << 3;
    QTest::newRow("merge") << "merge"
                           << "complete" << QStringList{"RUNNING", "COMPLETED"} << 1;
    QTest::newRow("fail") << "compress"
                          << "fail" << QStringList{"RUNNING", "FAILED", "FAILED"} << 0;
    // The job stays waiting across two polls until resumed; the next poll then finds it completed.
    QTest::newRow("wait for PIN, then resume")
        << "watermark_orvane_stamp"
        << "wait_pin" << QStringList{"RUNNING", "WAITING_FOR_PIN1", "WAITING_FOR_PIN1", "resume", "COMPLETED"} << 1;
}

void TestStandinServer::jobs()
{
    QFETCH(QString, action);
    QFETCH(QString, mode);
    QFETCH(QStringList, statuses);
    QFETCH(int, outputs);
    // Both documents are uploaded in every row; merge uses both, the other actions only the first.
    const QString first = uploadDocument("first", "first.pdf").value("id").toString();
    const QString second = uploadDocument("second", "second.pdf").value("id").toString();
    // Set after the uploads; init restores "complete" before the next row.
    m_server.setJobMode(mode);
    QJsonObject body{{"action", action}};
    if (action == QLatin1String("merge"))
        body.insert("document_ids", QJsonArray{first, second});
    else
        body.insert("document_id", first);
    Answer answer = callJson("POST", "/sign/api/v1/jobs/pdf", body);
    const QString jobId = answer.json.value("job").toObject().value("id").toString();
    // Index 0 checks the start answer itself, later indexes poll. In the PIN row: 0 RUNNING from
    // the start, 1 and 2 WAITING_FOR_PIN1 from polls, 3 resumes and leaves answer unchanged, 4
    // polls COMPLETED.
    for (int i = 0; i < statuses.size(); ++i) {
        if (statuses.at(i) == QLatin1String("resume")) {
            QCOMPARE(call("POST", "/__standin/jobs/" + jobId + "/resume").status, 200);
            continue;
        }
        if (i > 0)
            answer = call("GET", "/sign/api/v1/jobs/" + jobId);
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.json.value("job").toObject().value("status").toString(), statuses.at(i));
    }
    // A failed job answers with a message and without any document.
    if (outputs == 0) {
        QVERIFY(!answer.json.value("message").toString().isEmpty());
        QVERIFY(!answer.json.contains("document"));
        return;
    }
    const QJsonObject document = answer.json.value("document").toObject();
    // Only merge makes a new document; the other actions return the first document with a new
    // version, so the id differs exactly when the action is merge.
    QCOMPARE(document.value("id").toString() != first, action == QLatin1String("merge"));
    if (action == QLatin1String("merge"))
        QCOMPARE(document.value("title").toString(), QStringLiteral("Sujungtas PDF"));
    // Split lists its outputs under versions; the other actions' single output is the document's
    // latest_version.
    const QJsonArray versions = action == QLatin1String("split") ? answer.json.value("versions").toArray()
                                                                 : QJsonArray{document.value("latest_version")};
    QCOMPARE(versions.size(), outputs);
    for (const QJsonValue &value : versions) {
        const QJsonObject version = value.toObject();
        for (const char *key : {"id", "download_url", "file_hash", "mime_type", "output_filename"})
            QVERIFY2(!version.value(QLatin1String(key)).toString().isEmpty(), key);
        // Only the path of the download URL is used, so the file is fetched through call with the
        // device credentials.
        const Answer file = call("GET", QUrl(version.value("download_url").toString()).path());
        QCOMPARE(file.status, 200);
        QVERIFY(file.body.startsWith("%PDF-"));
        // The served bytes must match the hash the job reported for them.
        QCOMPARE(sha256Of(file.body), version.value("file_hash").toString());
    }
}

void TestStandinServer::invitations()
{
    const QString documentId = uploadDocument("invite me", "invite.pdf").value("id").toString();
    // An address without a valid form is refused with 400 before any invitation is made.
    QCOMPARE(callJson("POST", "/sign/api/v1/documents/" + documentId + "/external-invites",
                      QJsonObject{{"email", "not-an-email"}})
                 .status,
             400);
    // A document id the server does not know answers 404.
    QCOMPARE(
        callJson("POST", "/sign/api/v1/documents/missing/external-invites", QJsonObject{{"email", "a@b.lt"}}).status,
        404);
    const Answer created = callJson("POST", "/sign/api/v1/documents/" + documentId + "/external-invites",
                                    QJsonObject{{"email", "jonas@pavyzdys.lt"}, {"name", "Jonas"}});
    QCOMPARE(created.status, 201);
    const QJsonObject invitation = created.json.value("invitation").toObject();
    QCOMPARE(invitation.value("status").toString(), QStringLiteral("PENDING"));
    QCOMPARE(invitation.value("name").toString(), QStringLiteral("Jonas"));
    const QString id = invitation.value("id").toString();

    const auto listed = [&](const QString &path) { return call("GET", path).json.value("invitations").toArray(); };
    // The all-invitations list must hold the object exactly as created, and the document's own
    // list holds just this one.
    QVERIFY(listed("/sign/api/v1/external-invites").contains(invitation));
    QCOMPARE(listed("/sign/api/v1/documents/" + documentId + "/external-invites").size(), 1);

    const Answer reminded = callJson("POST", "/sign/api/v1/external-invites/" + id + "/remind", QJsonObject());
    // A new invitation starts with no reminders, so one remind brings the count to 1.
    QCOMPARE(reminded.json.value("invitation").toObject().value("reminder_count").toInt(), 1);
    const Answer cancelled = callJson("POST", "/sign/api/v1/external-invites/" + id + "/cancel", QJsonObject());
    QCOMPARE(cancelled.json.value("invitation").toObject().value("status").toString(), QStringLiteral("CANCELLED"));
    // A cancelled invitation cannot be reminded, which answers 409.
    QCOMPARE(callJson("POST", "/sign/api/v1/external-invites/" + id + "/remind", QJsonObject()).status, 409);
    QCOMPARE(callJson("POST", "/sign/api/v1/external-invites/unknown/cancel", QJsonObject()).status, 404);
}

void TestStandinServer::deliveryAcknowledgement_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("status");
    // An empty change sends the body as built; otherwise the named member is replaced by "0000".
    QTest::newRow("matching") << QString() << 200;
    QTest::newRow("wrong hash") << "sha256" << 409;
    QTest::newRow("unknown version") << "version_id" << 404;
    QTest::newRow("other document") << "document_id" << 404;
}

void TestStandinServer::deliveryAcknowledgement()
{
    QFETCH(QString, change);
    QFETCH(int, status);
    const QJsonObject document = uploadDocument("delivered", "d.pdf");
    const QJsonObject version = document.value("latest_version").toObject();
    // The hash is sent upper-case, so the matching row only passes if the server compares hex
    // without regard to case.
    QJsonObject body{{"document_id", document.value("id")},
                     {"version_id", version.value("id")},
                     {"sha256", version.value("file_hash").toString().toUpper()}};
    if (!change.isEmpty())
        body.insert(change, QStringLiteral("0000"));
    // Counting before and after ignores acknowledgements left by earlier rows; only a 200 adds
    // one.
    const int before = int(m_server.stateSnapshot().value("acknowledgements").toArray().size());
    const Answer answer = callJson("POST", "/sign/api/v1/delivery/ack", body);
    QCOMPARE(answer.status, status);
    QCOMPARE(int(m_server.stateSnapshot().value("acknowledgements").toArray().size()),
             before + (status == 200 ? 1 : 0));
}

void TestStandinServer::downloadsAndTheirFaults()
{
    const QJsonObject version =
        uploadDocument("download me", QString::fromUtf8("Žinia.pdf")).value("latest_version").toObject();
    const QString path = QUrl(version.value("download_url").toString()).path();
    const Answer plain = call("GET", path);
    QCOMPARE(plain.body, QByteArray("download me"));
    // The plain filename replaces the non-ASCII letter with an underscore, while filename* carries
    // the name's UTF-8 bytes percent-encoded.
    QCOMPARE(plain.headers.value("content-disposition"),
             QByteArray("attachment; filename=\"_inia.pdf\"; filename*=UTF-8''%C5%BDinia.pdf"));
    // Downloads need device credentials as well.
    QCOMPARE(call("GET", path, QByteArray(), false).status, 401);

    // The wrong_hash fault keeps the length but changes the bytes, so only the hash check can
    // catch it.
    const Answer wrong = call("GET", path + "?standin_fault=wrong_hash");
    QCOMPARE(wrong.body.size(), plain.body.size());
    QVERIFY(sha256Of(wrong.body) != version.value("file_hash").toString());

    // Larger than announced: the bytes after the announced length still arrive on the wire.
    const QByteArray raw =
        rawExchange("GET " + path.toUtf8() + "?standin_fault=oversize HTTP/1.1\r\nAuthorization: Bearer " + m_secret +
                    "\r\nX-Orvane-Sign-Device-Id: " + m_deviceId + "\r\n\r\n");
    QVERIFY(raw.contains("Content-Length: 11\r\n"));
    // The body starts four bytes after the head's blank line; "download me" is 11 bytes, yet more
    // than 60011 bytes follow the head.
    QVERIFY(raw.size() - raw.indexOf("\r\n\r\n") - 4 > 11 + 60000);

    // Faults from the control endpoint apply to the next matching request only.
    QCOMPARE(
        callJson("POST", "/__standin/faults", QJsonObject{{"fault", "empty"}, {"status", 503}, {"path_prefix", path}})
            .status,
        200);
    // The documents page lies outside path_prefix, so this request neither gets the fault nor uses
    // it up.
    QCOMPARE(call("GET", "/sign/app/documents/").status, 200);
    QCOMPARE(call("GET", path).status, 503);
    // The armed fault was spent on the previous download, so this one is served normally.
    QCOMPARE(call("GET", path).status, 200);
    // A fault name the server does not know is refused with 400.
    QCOMPARE(callJson("POST", "/__standin/faults", QJsonObject{{"fault", "made_up"}}).status, 400);
}

void TestStandinServer::webPages_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contains");
    QTest::newRow("start page") << "/sign/app/documents/" << 200 << QByteArray("/sign/app/static/app.js");
    QTest::newRow("deep page") << "/sign/app/documents/123/" << 200 << QByteArray("<!DOCTYPE html>");
    QTest::newRow("script") << "/sign/app/static/app.js" << 200 << QByteArray("window.orvaneSign.listDocuments");
    // The app root answers with a redirect, seen because call does not follow redirects.
    QTest::newRow("app root") << "/sign/app/" << 302 << QByteArray();
    QTest::newRow("unknown static file") << "/sign/app/static/nothing.js" << 404 << QByteArray();
    // Encoded "../" segments must not reach files outside the static resources.
    QTest::newRow("traversal") << "/sign/app/static/..%2F..%2Fstandinserver.h" << 404 << QByteArray();
    // The static folder itself is not served as a listing.
    QTest::newRow("resource root") << "/sign/app/static/" << 404 << QByteArray();
}

void TestStandinServer::webPages()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, contains);
    // Web pages are fetched without device credentials.
    const Answer answer = call("GET", path, QByteArray(), false);
    QCOMPARE(answer.status, status);
    // An empty QByteArray is contained in any body, so rows without expected text check only the
    // status.
    QVERIFY(answer.body.contains(contains));
}

// A heartbeat body the desktop check accepts with no problems; its capabilities hold platform,
// usb_bridge and the 19 flags, 21 members in all.
static QJsonObject wellFormedHeartbeat()
{
    QJsonObject capabilities{{"platform", "desktop"}, {"usb_bridge", false}};
    for (const char *flag :
         {"qt_bridge", "native_desktop_bridge", "electron_bridge", "local_file_handles", "explorer_drag_drop_import",
          "local_root_watch", "local_root_selection", "mirror_queue", "signed_artifact_mirror", "artifact_reveal_exact",
          "artifact_reveal_v2", "artifact_reveal_cancel", "dark_mode", "windows_default_preview",
          "native_windows_preview", "native_windows_child_preview", "msoffice_wysiwyg_preview",
          "msoffice_preview_cache", "adoc_local_extract"})
        capabilities.insert(QLatin1String(flag), true);
    return QJsonObject{{"app_version", "0.2.5"},      {"platform", "desktop"},
                       {"helper_health", "missing"},  {"local_root_hash", sha256Of("c:/users/x/orvane sign")},
                       {"pending_mirror_count", 0},   {"mirror_queue_failed_count", 2},
                       {"capabilities", capabilities}};
}

void TestStandinServer::desktopBodyShapes_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("problem");
    // An empty key leaves the well-formed body untouched, so no problem is expected.
    QTest::newRow("well formed") << QString() << QJsonValue() << QString();
    QTest::newRow("upper-case hash") << "local_root_hash" << QJsonValue(sha256Of("x").toUpper())
                                     << "local_root_hash is not lower-case SHA-256 hex";
    QTest::newRow("health unknown") << "helper_health" << QJsonValue("ok")
                                    << "helper_health is neither available nor missing";
    QTest::newRow("count as text") << "pending_mirror_count" << QJsonValue("3")
                                   << "pending_mirror_count is not a count";
    QTest::newRow("platform") << "platform" << QJsonValue("windows") << "platform is not desktop";
}

void TestStandinServer::desktopBodyShapes()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(QString, problem);
    QJsonObject body = wellFormedHeartbeat();
    if (!key.isEmpty())
        body.insert(key, value);
    // Each bad row must yield exactly its one message and nothing else.
    QCOMPARE(heartbeatBodyProblems(body), problem.isEmpty() ? QStringList() : QStringList{problem});

    // The activation body shares the common members; its capabilities lack the three reveal flags.
    QJsonObject activation = body;
    activation.remove("helper_health");
    QJsonObject capabilities = activation.value("capabilities").toObject();
    for (const char *flag : {"artifact_reveal_exact", "artifact_reveal_v2", "artifact_reveal_cancel"})
        capabilities.remove(QLatin1String(flag));
    activation.insert("capabilities", capabilities);
    activation.insert("device_label", "host Linux-x86_64");
    activation.insert("install_fingerprint", "debian:x86_64:/home/x/.local/share/Orvane Sign");
    const QStringList activationProblems = activationBodyProblems(activation);
    // helper_health is removed from the activation body, and a textual pending_mirror_count passes
    // the activation check, so those rows give no activation problem; the hash and platform rows
    // fail both checks.
    QCOMPARE(activationProblems.isEmpty(), problem.isEmpty() || key == QLatin1String("helper_health") ||
                                               key == QLatin1String("pending_mirror_count"));
    // Left with all 21 capabilities, the heartbeat body fails the activation check, which expects
    // 18 after the three reveal flags are removed.
    QVERIFY(activationBodyProblems(body).contains(QStringLiteral("capabilities has 21 members, expected 18")));
}

void TestStandinServer::headAnswerCarriesNoBody()
{
    // A HEAD answer ends at the head's blank line with no body bytes after it.
    const QByteArray answer = rawExchange("HEAD /sign/app/documents/ HTTP/1.1\r\nConnection: close\r\n\r\n");
    QVERIFY(answer.startsWith("HTTP/1.1 200 "));
    QVERIFY(answer.endsWith("\r\n\r\n"));
    // The answer must not announce a zero length, which would differ from what GET reports for the
    // same page.
    QVERIFY(!answer.contains("Content-Length: 0\r\n"));
}

void TestStandinServer::requestLogKeepsNoSecrets()
{
    // One request with credentials and one without; init emptied the log, so it must hold exactly
    // these two.
    call("GET", "/sign/api/v1/documents");
    call("GET", "/sign/api/v1/documents", QByteArray(), false);
    const QJsonArray log = m_server.requestLog();
    QCOMPARE(log.size(), 2);
    QVERIFY(log.at(0).toObject().value("bearer_matches").toBool());
    QVERIFY(log.at(0).toObject().value("device_id_matches").toBool());
    // The log keeps only whether an Authorization header was present, never its value.
    QVERIFY(!log.at(1).toObject().value("authorization").toBool());
    const Answer fetched = call("GET", "/__standin/requests");
    QCOMPARE(fetched.json.value("requests").toArray(), log); // control calls are not logged themselves
    const QByteArray everything = fetched.body + QJsonDocument(m_server.stateSnapshot()).toJson();
    // The secret must appear neither in the log fetched over HTTP nor in the state snapshot.
    QVERIFY(!everything.contains(m_secret));
    // DELETE on the same control path empties the log.
    QCOMPARE(call("DELETE", "/__standin/requests").status, 200);
    QCOMPARE(m_server.requestLog().size(), 0);
}

void TestStandinServer::programPrintsPortAndCode()
{
    QProcess program;
    // Port 0 makes the program pick a free port and print it, so the test learns where to connect.
    program.start(QStringLiteral(ORVANE_STANDIN_PATH), {"--port", "0", "--code", "PRINTED-CODE"});
    QVERIFY(program.waitForReadyRead(5000));
    QTRY_VERIFY_WITH_TIMEOUT(program.canReadLine(), 2000);
    const QByteArray first = program.readLine().trimmed();
    QVERIFY2(first.startsWith("listening 127.0.0.1:"), first.constData());
    // The port is the text after the fixed prefix of the first line.
    const int port = first.mid(int(qstrlen("listening 127.0.0.1:"))).toInt();
    // Its own port proves a separate server is listening beside the in-process one.
    QVERIFY(port > 0 && port != m_server.port());
    QTRY_VERIFY_WITH_TIMEOUT(program.canReadLine(), 2000);
    QCOMPARE(program.readLine().trimmed(), QByteArray("demo activation code: PRINTED-CODE"));

    QNetworkReply *reply =
        m_network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/sign/app/documents/").arg(port))));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(5000));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    delete reply;

    QProcess busy;
    // A second program on the port already taken must fail to listen and exit with code 1.
    busy.start(QStringLiteral(ORVANE_STANDIN_PATH), {"--port", QString::number(port)});
    QVERIFY(busy.waitForFinished(5000));
    QCOMPARE(busy.exitCode(), 1);
    // terminate asks the program to stop; the wait confirms it ended before the QProcess goes
    // away.
    program.terminate();
    QVERIFY(program.waitForFinished(5000));
}

void TestStandinServer::devicesOutliveARestartWithTheDeviceFile()
{
    QTemporaryDir folder;
    const QString deviceFile = folder.filePath(QStringLiteral("devices.json"));
    // Posts to the given server rather than m_server and sends credentials only when a secret is
    // given; unique_ptr deletes the reply when the lambda returns.
    auto post = [&](const StandinServer &server, const QString &path, const QJsonObject &body,
                    const QByteArray &secret, const QByteArray &deviceId) {
        QNetworkRequest request(QUrl(server.origin() + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        if (!secret.isEmpty()) {
            request.setRawHeader("Authorization", "Bearer " + secret);
            request.setRawHeader("X-Orvane-Sign-Device-Id", deviceId);
        }
        std::unique_ptr<QNetworkReply> reply(m_network.post(request, QJsonDocument(body).toJson()));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        finished.wait(5000);
        return std::make_pair(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                              QJsonDocument::fromJson(reply->readAll()).object());
    };
    QByteArray secret;
    QByteArray deviceId;
    {
        StandinServer first;
        // The device file is set before listen, so the device is saved from its activation onward.
        QVERIFY(first.setDeviceFile(deviceFile));
        QVERIFY(first.listen(0));
        first.setDemoActivationCode(QStringLiteral("KEEP-1"));
        const auto activated =
            post(first, QStringLiteral("/sign/api/v1/installs/activate"), {{"activation_code", "KEEP-1"}}, {}, {});
        QCOMPARE(activated.first, 200);
        secret = activated.second.value("device_secret").toString().toUtf8();
        deviceId = activated.second.value("device_id").toString().toUtf8();
    }
    QFile stored(deviceFile);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    // The secret must not be written into the file as it is, yet the second server still accepts
    // it below.
    QVERIFY(!stored.readAll().contains(secret));

    StandinServer second;
    QVERIFY(second.setDeviceFile(deviceFile));
    QVERIFY(second.listen(0));
    // After the restart the original secret is accepted and a different secret for the same device
    // id is refused.
    QCOMPARE(post(second, QStringLiteral("/sign/api/v1/heartbeat"), {{"app_version", "0.2.5"}}, secret, deviceId).first,
             200);
    QCOMPARE(post(second, QStringLiteral("/sign/api/v1/heartbeat"), {{"app_version", "0.2.5"}}, "other", deviceId).first,
             401);
}

QTEST_MAIN(TestStandinServer)
#include "test_standinserver.moc"
