// Local documents on the service, against the in-process stand-in: uploads and their marks,
// every PDF tool's request body and result files, jobs that fail, wait or never end, and
// the invitation calls.
#include "api/signapiclient.h"
#include "documents/serverdocuments.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "store/localstore.h"

#include "sha2digest.h"
#include "activateddevice.h"
#include "standinactivation.h"
#include "standinserver.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

QString sha256OfFile(const QString &path)
{
    std::string hex;
    orvane::Sha2Digest::hexOfFile(orvane::Sha2Algorithm::Sha256, QFile::encodeName(path).toStdString(), &hex);
    return QString::fromStdString(hex);
}

}  // namespace

class TestServerDocuments : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void tools_data();
    void tools();
    void jobsThatDoNotComplete_data();
    void jobsThatDoNotComplete();
    void refusedBeforeAnyRequest();
    void uploadFailureMarksTheDocumentAndARetrySucceeds_data();
    void uploadFailureMarksTheDocumentAndARetrySucceeds();
    void invitations();

private:
    QString importLocal(const QString &name, const QByteArray &content);
    QJsonObject serviceJob(const QString &serverJobId) const;
    QStringList filesUnder(const QString &relativeFolder) const;

    StandinServer m_service;
    QJsonObject m_activation;
    std::unique_ptr<ActivatedDevice> m_device;
    std::unique_ptr<ServerDocuments> m_server;
};

void TestServerDocuments::initTestCase()
{
    // Port 8000 is retried every 200 ms until listen succeeds, and the test case fails once 30 s
    // have passed; the port must match the ORVANE_SIGN_BASE_URL that main sets.
    QDeadlineTimer deadline(30000);
    while (!m_service.listen(8000)) {
        QVERIFY(!deadline.hasExpired());
        QTest::qWait(200);
    }
    m_activation = activateWithStandin(m_service, QStringLiteral("SERVER-1"));
    QVERIFY(m_activation.value("ok").toBool());
    // These job timing values are static and shared by every test, so cleanup sets the same values
    // again after rows of jobsThatDoNotComplete change them.
    ServerDocuments::setJobTimingForTesting(20, 0);
}

void TestServerDocuments::init()
{
    m_device = std::make_unique<ActivatedDevice>(m_activation);
    // m_server is built on the device's store and client, so it has to be reset before m_device,
    // which is the order cleanup uses.
    m_server = std::make_unique<ServerDocuments>(&m_device->store, &m_device->client);
    // Faults, the request log and the job mode live in the one service object for the whole run,
    // so they are reset here to keep one row's settings out of the next; "complete" is the mode
    // that tools relies on.
    m_service.clearFaults();
    m_service.clearRequestLog();
    m_service.setJobMode(QStringLiteral("complete"));
}

void TestServerDocuments::cleanup()
{
    m_server.reset();
    m_device.reset();
    ServerDocuments::setJobTimingForTesting(20, 0);
}

// Writes content into the device root under name, imports that path into the local store and
// returns the new document's id, or an empty string if the import's answer has no documentId.
QString TestServerDocuments::importLocal(const QString &name, const QByteArray &content)
{
    QFile file(m_device->root.filePath(name));
    file.open(QIODevice::WriteOnly);
    file.write(content);
    file.close();
    return m_device->store.importFile(file.fileName()).value("documentId").toString();
}

// Finds a job in the service's state snapshot by its server job id; with no match an empty object
// comes back, so the later value("input") is empty and the comparison fails rather than crashing.
QJsonObject TestServerDocuments::serviceJob(const QString &serverJobId) const
{
    for (const QJsonValue &job : m_service.stateSnapshot().value("jobs").toArray()) {
        if (job.toObject().value("id").toString() == serverJobId)
            return job.toObject();
    }
    return QJsonObject();
}

// Lists every file below relativeFolder, recursively, as paths relative to the device root, sorted
// so the comparison does not depend on iteration order; for example
// root/Apdorota/Split/Sutartis_1.pdf becomes "Apdorota/Split/Sutartis_1.pdf".
QStringList TestServerDocuments::filesUnder(const QString &relativeFolder) const
{
    QStringList files;
    QDirIterator it(m_device->root.filePath(relativeFolder), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(m_device->root.path()).relativeFilePath(it.next());
    files.sort();
    return files;
}

void TestServerDocuments::tools_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("input");
    QTest::addColumn<QJsonObject>("body");   // without the document ids
    QTest::addColumn<QStringList>("results");
    // Most tools leave a single result under Apdorota that keeps the source file's name.
    const QStringList one{"Apdorota/Sutartis.pdf"};
    QTest::newRow("convert") << "convert" << QJsonObject() << QJsonObject{{"action", "convert_to_pdf"}} << one;
    QTest::newRow("pdfa") << "pdfa" << QJsonObject() << QJsonObject{{"action", "pdfa_2b"}} << one;
    QTest::newRow("compress, default preset") << "compress" << QJsonObject()
                                              << QJsonObject{{"action", "compress"}, {"preset", "standard"}} << one;
    QTest::newRow("compress, chosen preset") << "compress" << QJsonObject{{"preset", "strong"}}
                                             << QJsonObject{{"action", "compress"}, {"preset", "strong"}} << one;
    // Both split modes expect three files in Apdorota/Split: one with the source name and two with
    // _1 and _2 appended.
    QTest::newRow("split by pages")
        << "split" << QJsonObject() << QJsonObject{{"action", "split"}, {"mode", "pages"}}
        << QStringList{"Apdorota/Split/Sutartis.pdf", "Apdorota/Split/Sutartis_1.pdf", "Apdorota/Split/Sutartis_2.pdf"};
    QTest::newRow("split by ranges")
        << "split" << QJsonObject{{"mode", "ranges"}, {"ranges", "1-2,5"}}
        << QJsonObject{{"action", "split"}, {"mode", "ranges"}, {"ranges", "1-2,5"}}
        << QStringList{"Apdorota/Split/Sutartis.pdf", "Apdorota/Split/Sutartis_1.pdf", "Apdorota/Split/Sutartis_2.pdf"};
    // An empty text is left out of the request body, and the position falls back to top_left.
    QTest::newRow("watermark, defaults, no empty text")
        << "watermark" << QJsonObject{{"text", ""}}
        << QJsonObject{{"action", "watermark_orvane_stamp"}, {"position", "top_left"}} << one;
    QTest::newRow("watermark with text")
        << "watermark" << QJsonObject{{"text", "KOPIJA"}, {"position", "bottom_right"}}
        << QJsonObject{{"action", "watermark_orvane_stamp"}, {"position", "bottom_right"}, {"text", "KOPIJA"}} << one;
    QTest::newRow("merge, default title") << "merge" << QJsonObject()
                                          << QJsonObject{{"action", "merge"}, {"title", "Sujungtas PDF"}}
                                          << QStringList{"Apdorota/Sujungtas PDF.pdf"};
    // A 200-character title is cut to 140 characters, both in the body sent and in the name of the
    // result file.
    QTest::newRow("merge, title cut to 140") << "merge" << QJsonObject{{"title", QString(200, QLatin1Char('t'))}}
                                             << QJsonObject{{"action", "merge"}, {"title", QString(140, QLatin1Char('t'))}}
                                             << QStringList{"Apdorota/" + QString(140, QLatin1Char('t')) + ".pdf"};
}

void TestServerDocuments::tools()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, input);
    QFETCH(QJsonObject, body);
    QFETCH(QStringList, results);
    // Every row starts from one imported document; merge imports a second one, so documentIds
    // holds two ids with the source first.
    const QString documentId = importLocal(QStringLiteral("Sutartis.pdf"), "%PDF-1.4 sutartis");
    if (tool == QLatin1String("merge"))
        input.insert("documentIds", QJsonArray{documentId, importLocal(QStringLiteral("Priedas.pdf"), "%PDF-1.4 priedas")});
    const QJsonObject result = m_server->runPdfTool(documentId, tool, input);
    // Jobs are listed under the id of the document the tool answered with, which for merge is a
    // different document from the source.
    const QJsonArray jobs = m_device->store.listJobs(result.value("id").toString());
    QCOMPARE(jobs.size(), 1);
    const QJsonObject job = jobs.first().toObject();
    QCOMPARE(job.value("status").toString(), QStringLiteral("COMPLETED"));
    QVERIFY(!job.value("result_version_id").toString().isEmpty());
    // The body the service received is compared only after the id keys are removed, because those
    // ids change every run; merge must send document_ids and every other tool document_id.
    QJsonObject sent = serviceJob(job.value("server_job_id").toString()).value("input").toObject();
    QVERIFY(sent.contains(tool == QLatin1String("merge") ? "document_ids" : "document_id"));
    sent.remove(QStringLiteral("document_id"));
    sent.remove(QStringLiteral("document_ids"));
    QCOMPARE(sent, body);
    // The file list must match exactly, so any extra file left under Apdorota fails the row.
    QCOMPARE(filesUnder(QStringLiteral("Apdorota")), results);

    // Each result file is a version of the service's, byte for byte (recorded as the local
    // versions of the result document with the service's hashes).
    QStringList localHashes;
    // Each result file's SHA-256 must be among the hashes of the result document's local versions,
    // which ties the bytes on disk to the recorded versions.
    for (const LocalVersion &version : m_device->store.listVersions(result.value("id").toString()))
        localHashes << version.sha256;
    for (const QString &file : results)
        QVERIFY2(localHashes.contains(sha256OfFile(m_device->root.filePath(file))), qPrintable(file));
    // The comparison uses >= because acknowledgements from earlier rows stay in the shared service
    // state; each row needs at least one per result file.
    QCOMPARE(m_service.stateSnapshot().value("acknowledgements").toArray().size() >= results.size(), true);
    if (tool == QLatin1String("merge"))
        QVERIFY(result.value("id").toString() != documentId);   // a document of its own
}

void TestServerDocuments::jobsThatDoNotComplete_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("failure");   // a prefix; empty: the job completes
    QTest::addColumn<QString>("jobStatus");
    // Rows that expect a failure give only the start of the error text, since the rest of the
    // message can vary.
    QTest::newRow("fails") << "fail" << "ORVANE_SIGN_BACKEND_JOB_FAILED: " << "FAILED";
    QTest::newRow("waits for a PIN, then completes") << "wait_pin" << QString() << "COMPLETED";
    QTest::newRow("never completes") << "wait_pin_forever" << "ORVANE_SIGN_BACKEND_JOB_TIMEOUT: " << "FAILED";
    QTest::newRow("a poll that times out") << "no_answer" << "ORVANE_SIGN_NETWORK_TIMEOUT" << "FAILED";
}

void TestServerDocuments::jobsThatDoNotComplete()
{
    QFETCH(QString, mode);
    QFETCH(QString, failure);
    QFETCH(QString, jobStatus);
    const QString documentId = importLocal(QStringLiteral("Sutartis.pdf"), "%PDF-1.4 job");
    // The upload happens while the service is still in complete mode, so only the tool's job sees
    // the mode chosen below.
    m_server->uploadLocalDocument(documentId);
    // Both wait rows put the service in wait_pin; they differ only in whether anyone resumes the
    // job and in the timing used.
    m_service.setJobMode(mode == QLatin1String("fail") ? QStringLiteral("fail") : QStringLiteral("wait_pin"));
    if (mode == QLatin1String("wait_pin_forever"))
        ServerDocuments::setJobTimingForTesting(20, 300);
    if (mode == QLatin1String("no_answer")) {
        // The job starts normally; its first poll, 300 ms later, is never answered.
        ServerDocuments::setJobTimingForTesting(300, 0, 300);
        // The fault is queued at 100 ms, between the job start and the first poll at 300 ms, so
        // the start goes through and the poll under /sign/api/v1/jobs/ gets no answer.
        QTimer::singleShot(100, this, [this] {
            StandinServer::Fault silent;
            silent.kind = QStringLiteral("no_answer");
            silent.pathPrefix = QStringLiteral("/sign/api/v1/jobs/");
            m_service.queueFault(silent);
        });
    }
    if (mode == QLatin1String("wait_pin")) {
        // The PIN is given while the desktop polls.
        QTimer::singleShot(200, this, [this] {
            // Every job whose status begins with WAITING gets a POST to its resume path. The 50 ms
            // wait keeps the local QNetworkAccessManager alive while the request goes out, because
            // destroying it at the end of the loop body would abort a pending reply.
            for (const QJsonValue &job : m_service.stateSnapshot().value("jobs").toArray()) {
                if (job.toObject().value("status").toString().startsWith(QLatin1String("WAITING"))) {
                    QNetworkAccessManager network;
                    network.post(QNetworkRequest(QUrl(m_service.origin() + "/__standin/jobs/"
                                                      + job.toObject().value("id").toString() + "/resume")),
                                 QByteArray());
                    QTest::qWait(50);
                }
            }
        });
    }
    // An empty string is expected here when the run succeeds, and this is what the COMPLETED row
    // checks.
    const QString got = failureOf([&] { m_server->runPdfTool(documentId, QStringLiteral("convert"), QJsonObject()); });
    if (failure.isEmpty())
        QCOMPARE(got, QString());
    else
        QVERIFY2(got.startsWith(failure), qPrintable(got));
    // The last job listed for the document is the one the tool just started.
    const QJsonObject job = m_device->store.listJobs(documentId).last().toObject();
    QCOMPARE(job.value("status").toString(), jobStatus);
    // A failed job stores exactly the text that was raised, and the document itself is also marked
    // FAILED.
    if (!failure.isEmpty()) {
        QCOMPARE(job.value("error").toString(), got);
        QCOMPARE(m_device->store.getDocument(documentId).value("status").toString(), QStringLiteral("FAILED"));
    }
}

void TestServerDocuments::refusedBeforeAnyRequest()
{
    const QString documentId = importLocal(QStringLiteral("Vienas.pdf"), "%PDF-1.4 one");
    // A merge with a single id and an unknown tool are both refused with fixed messages; the empty
    // request log afterwards shows that neither of them reached the network.
    QCOMPARE(failureOf([&] {
                 m_server->runPdfTool(documentId, QStringLiteral("merge"), QJsonObject{{"documentIds", QJsonArray{documentId}}});
             }),
             QStringLiteral("ORVANE_SIGN_PDF_MERGE_REQUIRES_LOCAL_DOCUMENTS: Merge requires at least two local documents."));
    QCOMPARE(failureOf([&] { m_server->runPdfTool(documentId, QStringLiteral("rotate"), QJsonObject()); }),
             QStringLiteral("ORVANE_SIGN_PDF_TOOL_UNSUPPORTED: rotate"));
    QCOMPARE(m_service.requestLog().size(), 0);
    // An unknown local id fails with NOT_FOUND. A known id whose file has been deleted must fail
    // too, but its exact text is not checked.
    QCOMPARE(failureOf([&] { m_server->uploadLocalDocument(QStringLiteral("no-such-document")); }),
             QStringLiteral("ORVANE_SIGN_LOCAL_DOCUMENT_NOT_FOUND: Local document was not found."));
    // A document whose file is gone.
    QFile::remove(m_device->root.filePath(QStringLiteral("Vienas.pdf")));
    QVERIFY(!failureOf([&] { m_server->uploadLocalDocument(documentId); }).isEmpty());
}

void TestServerDocuments::uploadFailureMarksTheDocumentAndARetrySucceeds_data()
{
    // An upload the caller asked for keeps its own text; one a tool or an invitation needed
    // first is reported under the implicit upload's code, with the upload's text as its message.
    QTest::addColumn<QString>("caller");
    QTest::addColumn<QString>("fault");
    // This gives six rows: each of the three callers combined with each of the two faults.
    for (const char *caller : {"upload", "pdf tool", "invitation"}) {
        for (const char *fault : {"html_500", "ok_false"})
            QTest::addRow("%s, %s", caller, fault) << QString::fromLatin1(caller) << QString::fromLatin1(fault);
    }
}

void TestServerDocuments::uploadFailureMarksTheDocumentAndARetrySucceeds()
{
    QFETCH(QString, caller);
    QFETCH(QString, fault);
    const QString documentId = importLocal(QStringLiteral("Ikelti.pdf"), "%PDF-1.4 upload");
    StandinServer::Fault refusal;
    refusal.kind = fault;
    refusal.pathPrefix = QStringLiteral("/sign/api/v1/documents/uploads");
    // Only one fault is queued, and the retry at the end is expected to succeed, so the fault is
    // used up by the first upload attempt.
    m_service.queueFault(refusal);
    const QString failure = failureOf([&] {
        if (caller == QLatin1String("upload"))
            m_server->uploadLocalDocument(documentId);
        else if (caller == QLatin1String("pdf tool"))
            m_server->runPdfTool(documentId, QStringLiteral("compress"), QJsonObject());
        else
            m_server->createExternalInvitation(documentId, QJsonObject{{"email", "ona@mail.example"}});
    });
    const QJsonObject document = m_device->store.getDocument(documentId);
    const QString uploadText = document.value("last_error").toString();
    // The stored last_error either carries the UPLOAD_FAILED_ prefix or contains the refusal
    // marker, depending on which fault the row uses.
    QVERIFY2(uploadText.startsWith(QLatin1String("ORVANE_SIGN_UPLOAD_FAILED_")) || uploadText.contains("SIGN_STANDIN_REFUSED"),
             qPrintable(uploadText));
    // For example, with the pdf tool caller the failure reads "ORVANE_SIGN_UPLOAD_FAILED: "
    // followed by the stored upload text.
    QCOMPARE(failure, caller == QLatin1String("upload") ? uploadText : "ORVANE_SIGN_UPLOAD_FAILED: " + uploadText);
    QCOMPARE(document.value("status").toString(), QStringLiteral("FAILED"));
    // A failed upload leaves the document LOCAL_ONLY, which is why a plain upload call afterwards
    // can try it again.
    QCOMPARE(document.value("local_state").toString(), QStringLiteral("LOCAL_ONLY"));

    const QJsonObject uploaded = m_server->uploadLocalDocument(documentId);
    QVERIFY(uploaded.value("ok").toBool());
    const QJsonObject retried = m_device->store.getDocument(documentId);
    QCOMPARE(retried.value("status").toString(), QStringLiteral("UPLOADED"));
    // The retry links the local document to the id the service returned for the upload.
    QCOMPARE(retried.value("server_document_id").toString(), uploaded.value("document").toObject().value("id").toString());
}

void TestServerDocuments::invitations()
{
    // Before any upload, the list call puts the local id in the path; its failure is ignored
    // because only the logged path matters here.
    const QString documentId = importLocal(QStringLiteral("Kviesti.pdf"), "%PDF-1.4 invite");
    // Never uploaded: the local id itself is in the path (which the service does not know).
    failureOf([&] { m_server->listExternalInvitations(documentId); });
    QCOMPARE(m_service.requestLog().last().toObject().value("path").toString(),
             QStringLiteral("/sign/api/v1/documents/%1/external-invites").arg(documentId));
    // Creating an invitation uploads the document first, and that upload is what sets
    // server_document_id.
    const QJsonObject invitation =
        m_server->createExternalInvitation(documentId, QJsonObject{{"email", "ona@mail.example"}});
    const QString serverId = m_device->store.getDocument(documentId).value("server_document_id").toString();
    QVERIFY(!serverId.isEmpty());
    const QString invitationId = invitation.value("id").toString();
    QVERIFY(!invitationId.isEmpty());
    QCOMPARE(m_server->listExternalInvitations(documentId).size(), 1);
    // Once the document is uploaded, the same list call addresses the service's document id
    // instead of the local one.
    QCOMPARE(m_service.requestLog().last().toObject().value("path").toString(),
             QStringLiteral("/sign/api/v1/documents/%1/external-invites").arg(serverId));
    // An empty id lists invitations through the top-level path, and at least the one just created
    // must be among them.
    QVERIFY(m_server->listExternalInvitations(QString()).size() >= 1);
    QCOMPARE(m_service.requestLog().last().toObject().value("path").toString(), QStringLiteral("/sign/api/v1/external-invites"));
    QCOMPARE(m_server->remindExternalInvitation(invitationId).value("id").toString(), invitationId);
    QCOMPARE(m_server->cancelExternalInvitation(invitationId).value("id").toString(), invitationId);
}

int main(int argc, char *argv[])
{
    // Both variables are set before the application and the test object exist, so code that reads
    // them later sees a client allowed to use the local base on port 8000, where initTestCase
    // makes m_service listen.
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
    QCoreApplication app(argc, argv);
    TestServerDocuments test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_serverdocuments.moc"
