/*
 * Runs the server side of document tools and invitations: uploads local documents on demand,
 * starts PDF jobs, follows them by polling until a terminal status, and puts each output version
 * through the store's mirror queue and ArtifactMirror. runPdfTool is the main path: it gets a
 * server id for each input, uploading when needed, creates a local job record, posts the job,
 * waits in waitForJob, records the result and mirrors every output version. Any failure after the
 * job record exists marks both the job and the result document FAILED before it is rethrown. Poll
 * timing comes from atomics that tests can set; a value of zero or below means the class constant.
 * The invitation calls map a local document id to its server id and return the response's
 * invitation object.
 */
#include "documents/serverdocuments.h"

#include "documents/artifactmirror.h"

#include "api/signapiclient.h"
#include "store/localpathrules.h"
#include "store/localstore.h"
#include "base/programexit.h"

#include "failure.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <exception>

namespace {

// Test overrides, zero by default. The getters read them on every call, so a change also applies
// to a wait already running.
std::atomic<int> g_pollPauseMs{0};
std::atomic<int> g_waitLimitMs{0};
std::atomic<int> g_pollTimeoutMs{0};

int pollPauseMs()
{
    const int value = g_pollPauseMs.load();
    return value > 0 ? value : ServerDocuments::kJobPollPauseMs;
}

int pollTimeoutMs()
{
    const int value = g_pollTimeoutMs.load();
    return value > 0 ? value : ServerDocuments::kJobPollTimeoutMs;
}

int waitLimitMs()
{
    const int value = g_waitLimitMs.load();
    return value > 0 ? value : ServerDocuments::kJobWaitLimitMs;
}

// The pause between two job polls, given up in small steps once the program quits: a job may
// be followed for minutes.
void pauseBeforeNextPoll()
{
    // With a 1000 ms pause, quitting is noticed within about 25 ms instead of after the whole
    // pause.
    constexpr int kStepMs = 25;
    QElapsedTimer paused;
    paused.start();
    while (paused.elapsed() < pollPauseMs()) {
        if (ProgramExit::isUnderway())
            throw orvane::Failure("ORVANE_SIGN_NETWORK_CANCELLED", "Orvane Sign is quitting.");
        // The last step sleeps only the time that is left, so the pause ends close to its length
        // instead of rounding up to a full step.
        QThread::msleep(ulong(qMin<qint64>(kStepMs, pollPauseMs() - paused.elapsed())));
    }
}

QString textOf(const QJsonObject &object, const char *key)
{
    // Numbers, null and objects give an empty string, so callers treat a non-string value as
    // missing.
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// COMPLETED is the only success among these; every other terminal status makes waitForJob throw.
bool isTerminal(const QString &status)
{
    return status == QLatin1String("COMPLETED") || status == QLatin1String("FAILED")
        || status == QLatin1String("CANCELLED") || status == QLatin1String("EXPIRED_PURGED");
}

// The error text a failed job carries: its `error` (text or object), `message` or `code`.
QString jobErrorText(const QJsonObject &response)
{
    const QJsonObject job = response.value(QLatin1String("job")).toObject();
    // The top level is searched before the nested job, and within each one the order is error
    // text, error.message, error.code, message, code; the first non-empty one wins. Example:
    // {"error":{"code":"X"},"job":{"message":"Y"}} gives "X".
    for (const QJsonObject &source : {response, job}) {
        const QJsonValue error = source.value(QLatin1String("error"));
        if (error.isString() && !error.toString().isEmpty())
            return error.toString();
        if (error.isObject()) {
            const QString message = textOf(error.toObject(), "message");
            if (!message.isEmpty())
                return message;
            const QString code = textOf(error.toObject(), "code");
            if (!code.isEmpty())
                return code;
        }
        for (const char *key : {"message", "code"}) {
            const QString text = textOf(source, key);
            if (!text.isEmpty())
                return text;
        }
    }
    return QStringLiteral("Backend job failed.");
}

const QStringList &knownDocumentSuffixes()
{
    // Input suffixes stripped from a title before the output extension is added, so
    // "Sutartis.docx" becomes "Sutartis.pdf" rather than "Sutartis.docx.pdf"; they are compared in
    // lower case.
    static const QStringList suffixes{
        QStringLiteral("adoc"), QStringLiteral("asice"), QStringLiteral("doc"), QStringLiteral("docx"),
        QStringLiteral("gif"),  QStringLiteral("jpeg"),  QStringLiteral("jpg"), QStringLiteral("odp"),
        QStringLiteral("ods"),  QStringLiteral("odt"),   QStringLiteral("pdf"), QStringLiteral("png"),
        QStringLiteral("ppt"),  QStringLiteral("pptx"),  QStringLiteral("txt"), QStringLiteral("xls"),
        QStringLiteral("xlsx")};
    return suffixes;
}

}  // namespace

ServerDocuments::ServerDocuments(LocalStore *store, SignApiClient *client) : m_store(store), m_client(client) {}

void ServerDocuments::setJobTimingForTesting(int pollPauseMs, int waitLimitMs, int pollTimeoutMs)
{
    g_pollPauseMs.store(pollPauseMs);
    g_waitLimitMs.store(waitLimitMs);
    g_pollTimeoutMs.store(pollTimeoutMs);
}

QString ServerDocuments::actionFor(const QString &tool)
{
    // Maps the UI tool name to the service action. An unknown tool gives an empty string, which
    // runPdfTool rejects.
    static const QHash<QString, QString> actions{
        {QStringLiteral("convert"), QStringLiteral("convert_to_pdf")},
        {QStringLiteral("pdfa"), QStringLiteral("pdfa_2b")},
        {QStringLiteral("compress"), QStringLiteral("compress")},
        {QStringLiteral("split"), QStringLiteral("split")},
        {QStringLiteral("merge"), QStringLiteral("merge")},
        {QStringLiteral("watermark"), QStringLiteral("watermark_orvane_stamp")},
    };
    return actions.value(tool);
}

QString ServerDocuments::normalizedJobStatus(const QJsonObject &job, const QString &fallback)
{
    // runPdfTool passes COMPLETED here, so a final response without a job object is still recorded
    // as completed.
    if (job.isEmpty())
        return fallback;
    const QString status = textOf(job, "status");
    // Both PIN waits become WAITING; any other non-terminal status, including a missing or unknown
    // one, becomes RUNNING.
    if (status == QLatin1String("WAITING_FOR_PIN1") || status == QLatin1String("WAITING_FOR_PIN2"))
        return QStringLiteral("WAITING");
    if (isTerminal(status))
        return status;
    return QStringLiteral("RUNNING");
}

QString ServerDocuments::resultRelativePath(const QString &tool, const QJsonObject &document,
                                            const QJsonObject &version)
{
    const QString fallback = QStringLiteral("Orvane_dokumentas");
    QString title = LocalPathRules::sanitizeFileName(textOf(document, "title").isEmpty() ? fallback
                                                                                       : textOf(document, "title"),
                                                     fallback);
    // One known suffix is removed, then trailing dots and spaces. Example: "Report. .PDF" has
    // suffix "PDF", four characters are chopped to "Report. ", and trimming leaves "Report".
    if (knownDocumentSuffixes().contains(QFileInfo(title).suffix().toLower())) {
        title.chop(QFileInfo(title).suffix().size() + 1);
        while (title.endsWith(QLatin1Char('.')) || title.endsWith(QLatin1Char(' ')))
            title.chop(1);
    }
    // A title made only of a suffix empties here: ".pdf" has suffix "pdf", and chopping four
    // characters leaves nothing.
    if (title.isEmpty())
        title = fallback;

    // Parameters after ';' and letter case are ignored, so "application/vnd.etsi.asic-e+zip;
    // charset=binary" still counts as a container.
    const QString mimeType = textOf(version, "mime_type").section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    const QString outputSuffix = QFileInfo(textOf(version, "output_filename")).suffix();
    QString extension;
    // An ASiC-E type or an .adoc output name wins. Otherwise a SIGNED version is always .pdf, and
    // anything else takes the output name's suffix with its case kept, or .pdf when there is none.
    if (mimeType == QLatin1String("application/vnd.etsi.asic-e+zip") || outputSuffix.toLower() == QLatin1String("adoc"))
        extension = QStringLiteral(".adoc");
    else if (textOf(version, "kind") == QLatin1String("SIGNED"))
        extension = QStringLiteral(".pdf");
    else
        extension = outputSuffix.isEmpty() ? QStringLiteral(".pdf") : QLatin1Char('.') + outputSuffix;
    // Example: tool "compress", title "Sutartis.docx" and an output name "x.pdf" give
    // "Apdorota/Sutartis.pdf". The forward slash is fine because ArtifactMirror::cleanTargetParts
    // splits on either slash.
    const QString folder = tool == QLatin1String("split") ? QStringLiteral("Apdorota/Split") : QStringLiteral("Apdorota");
    return QStringLiteral("%1/%2%3").arg(folder, title, extension);
}

QJsonObject ServerDocuments::queueUpload(const QString &fileHandle, const QJsonObject &intent)
{
    const QJsonObject file = m_store->describeFile(fileHandle);
    try {
        const QJsonObject response = m_client->uploadDocument(textOf(file, "path"), textOf(file, "name"),
                                                              textOf(file, "sha256"), intent, kUploadTimeoutMs);
        const QJsonObject document = response.value(QLatin1String("document")).toObject();
        const QJsonObject latest = document.value(QLatin1String("latest_version")).toObject();
        const QString latestId = textOf(latest, "id");
        // Only a response whose document carries a latest version id is recorded locally: the file
        // is marked uploaded, and its local path is registered as an "uploaded" artifact under
        // that version id. Any other response is returned as it is.
        if (!latestId.isEmpty()) {
            m_store->markUploaded(fileHandle, document);
            ArtifactRecord uploaded;
            uploaded.artifactId = latestId;
            uploaded.path = textOf(file, "path");
            uploaded.sha256 = textOf(file, "sha256");
            uploaded.kind = QStringLiteral("uploaded");
            uploaded.documentId = textOf(document, "id");
            m_store->recordArtifact(uploaded);
        }
        return response;
    } catch (const std::exception &error) {
        m_store->markUploadFailed(fileHandle, QString::fromUtf8(error.what()));
        throw;
    }
}

QJsonObject ServerDocuments::uploadLocalDocument(const QString &documentId)
{
    const QJsonObject document = m_store->getDocument(documentId);
    const std::optional<LocalVersion> current =
        document.isEmpty() ? std::nullopt : m_store->getCurrentVersion(documentId);
    if (document.isEmpty() || !current || current->path.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_LOCAL_DOCUMENT_NOT_FOUND", "Local document was not found.");
    // The current version's id is the file handle that queueUpload describes and marks.
    return queueUpload(current->id, QJsonObject{{QStringLiteral("title"), textOf(document, "title")}});
}

QString ServerDocuments::ensureServerDocument(const QString &documentId)
{
    QJsonObject document = m_store->getDocument(documentId);
    if (document.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_LOCAL_DOCUMENT_NOT_FOUND");
    // A document that is already linked is never uploaded again.
    if (!textOf(document, "server_document_id").isEmpty())
        return textOf(document, "server_document_id");
    // The caller asked for a tool or an invitation, not an upload: a failed upload is reported
    // under the implicit upload's own code, with the upload's text saying why.
    QJsonObject uploaded;
    try {
        uploaded = uploadLocalDocument(documentId);
    } catch (const std::exception &error) {
        throw orvane::Failure("ORVANE_SIGN_UPLOAD_FAILED", error.what());
    }
    // A response without "ok": true is a failure even when nothing was thrown.
    if (!uploaded.value(QLatin1String("ok")).toBool())
        throw orvane::Failure("ORVANE_SIGN_UPLOAD_FAILED");
    // Read again from the store after the upload; an empty server id here means the upload did not
    // link the document.
    document = m_store->getDocument(documentId);
    const QString serverId = textOf(document, "server_document_id");
    if (serverId.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_UPLOAD_DID_NOT_RETURN_SERVER_DOCUMENT");
    return serverId;
}

QJsonObject ServerDocuments::waitForJob(QJsonObject response)
{
    // A response without a job id is a finished result and is returned at once, without polling.
    const QString jobId = textOf(response.value(QLatin1String("job")).toObject(), "id");
    if (jobId.isEmpty())
        return response;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // The limit is checked only before each poll, so the whole wait can exceed it by up to one
        // pause and one poll timeout.
        if (clock.elapsed() > waitLimitMs())
            throw orvane::Failure("ORVANE_SIGN_BACKEND_JOB_TIMEOUT", "Backend job did not finish in time.");
        const QJsonObject job = response.value(QLatin1String("job")).toObject();
        // When the job object has a status key, it wins over the top-level status, even if it is
        // not text.
        const QString status = job.contains(QLatin1String("status")) ? textOf(job, "status") : textOf(response, "status");
        const bool hasOutputs = response.value(QLatin1String("document")).isObject()
            || response.value(QLatin1String("version")).isObject() || response.value(QLatin1String("versions")).isArray();
        // COMPLETED without any output object keeps polling until the outputs appear or the wait
        // limit is reached.
        if (status == QLatin1String("COMPLETED") && hasOutputs)
            return response;
        if (isTerminal(status) && status != QLatin1String("COMPLETED"))
            throw orvane::Failure("ORVANE_SIGN_BACKEND_JOB_FAILED", jobErrorText(response).toStdString());
        pauseBeforeNextPoll();
        // Each poll replaces the response, so the next pass reads the job as polled.
        response = m_client->getJson(QStringLiteral("/jobs/%1").arg(jobId), pollTimeoutMs());
    }
}

void ServerDocuments::mirrorOutput(const QString &resultDocumentId, const QString &tool, const QJsonObject &document,
                                   const QJsonObject &version, const QString &serverJobId)
{
    // The version's download URL comes first and the document's second, but the hash has to come
    // from the version.
    QString url = textOf(version, "download_url");
    if (url.isEmpty())
        url = textOf(document, "download_url");
    const QString hash = textOf(version, "file_hash");
    if (url.isEmpty() || hash.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_SERVER_ARTIFACT_INCOMPLETE");
    const QString relativePath = resultRelativePath(tool, document, version);
    QString mimeType = textOf(version, "mime_type");
    if (mimeType.isEmpty()) {
        // Without a server type, the type follows the extension that resultRelativePath chose.
        mimeType = relativePath.endsWith(QLatin1String(".adoc")) ? QStringLiteral("application/vnd.etsi.asic-e+zip")
                                                                 : QStringLiteral("application/pdf");
    }
    const QString versionId = textOf(version, "id");
    // The version id is used as the queue id, artifact id and server version id alike.
    MirrorItem record;
    record.id = versionId;
    record.artifactId = versionId;
    record.serverVersionId = versionId;
    record.localDocumentId = resultDocumentId;
    record.serverDocumentId = textOf(document, "id");
    record.downloadUrl = url;
    record.expectedSha256 = hash;
    record.relativePath = relativePath;
    record.outputKind = QStringLiteral("PROCESSED");
    record.documentStatus = QStringLiteral("LOCAL");
    record.mimeType = mimeType;
    record.serverJobId = serverJobId;
    // The item is stored in the queue first and then processed at once on this thread by a new
    // ArtifactMirror; a throw reaches runPdfTool's catch.
    ArtifactMirror(m_store, m_client).processQueueItem(m_store->enqueueMirrorItem(record));
}

QJsonObject ServerDocuments::runPdfTool(const QString &documentId, const QString &tool, const QJsonObject &input)
{
    const QString action = actionFor(tool);
    if (action.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_PDF_TOOL_UNSUPPORTED", tool.toStdString());
    QJsonObject body{{QStringLiteral("action"), action}};
    QString resultDocumentId = documentId;
    QString firstServerId;
    if (tool == QLatin1String("merge")) {
        // A non-string entry becomes an empty id and goes to ensureServerDocument like any other.
        const QJsonArray ids = input.value(QLatin1String("documentIds")).toArray();
        if (ids.size() < 2)
            throw orvane::Failure("ORVANE_SIGN_PDF_MERGE_REQUIRES_LOCAL_DOCUMENTS",
                                  "Merge requires at least two local documents.");
        QJsonArray serverIds;
        // Inputs are uploaded in order when needed; if a later one fails, the earlier uploads stay
        // done and no job record is created yet.
        for (const QJsonValue &id : ids)
            serverIds.append(ensureServerDocument(id.toString()));
        firstServerId = serverIds.first().toString();
        QString title = textOf(input, "title").trimmed();
        if (title.isEmpty())
            title = QStringLiteral("Sujungtas PDF");
        // The merge title is cut to 140 characters.
        title = title.left(140);
        body.insert(QStringLiteral("document_ids"), serverIds);
        body.insert(QStringLiteral("title"), title);
        // A merge result goes into a new local document; every other tool writes its result under
        // the source document id.
        resultDocumentId = textOf(m_store->createServerGeneratedDocument(title, QString()), "id");
    } else {
        firstServerId = ensureServerDocument(documentId);
        body.insert(QStringLiteral("document_id"), firstServerId);
        if (tool == QLatin1String("compress")) {
            // Defaults for missing options: preset "standard" here, split mode "pages", watermark
            // position "top_left". Ranges are sent only in "ranges" mode, and the text only when
            // it is not empty.
            body.insert(QStringLiteral("preset"), textOf(input, "preset").isEmpty() ? QStringLiteral("standard")
                                                                                    : textOf(input, "preset"));
        } else if (tool == QLatin1String("split")) {
            const QString mode = textOf(input, "mode").isEmpty() ? QStringLiteral("pages") : textOf(input, "mode");
            body.insert(QStringLiteral("mode"), mode);
            if (mode == QLatin1String("ranges"))
                body.insert(QStringLiteral("ranges"), textOf(input, "ranges"));
        } else if (tool == QLatin1String("watermark")) {
            body.insert(QStringLiteral("position"), textOf(input, "position").isEmpty() ? QStringLiteral("top_left")
                                                                                        : textOf(input, "position"));
            if (!textOf(input, "text").isEmpty())
                body.insert(QStringLiteral("text"), textOf(input, "text"));
        }
    }

    // The job record is created before the post, so a failure in posting, waiting or mirroring is
    // recorded on it. Failures before this point throw without any record.
    const QString jobId = textOf(m_store->createJob(QJsonObject{{QStringLiteral("documentId"), resultDocumentId},
                                                                {QStringLiteral("type"), QStringLiteral("PDF_TOOL")},
                                                                {QStringLiteral("method"), tool},
                                                                {QStringLiteral("status"), QStringLiteral("RUNNING")},
                                                                {QStringLiteral("serverDocumentId"), firstServerId}}),
                                 "id");
    try {
        const QJsonObject final =
            waitForJob(m_client->postJson(QStringLiteral("/jobs/pdf"), body, kStartJobTimeoutMs));
        const QJsonObject job = final.value(QLatin1String("job")).toObject();
        const QJsonObject document = final.value(QLatin1String("document")).toObject();
        QJsonArray versions;
        // Only split may give several versions; every other tool mirrors just the document's
        // latest version.
        if (tool == QLatin1String("split") && final.value(QLatin1String("versions")).isArray())
            versions = final.value(QLatin1String("versions")).toArray();
        else if (document.value(QLatin1String("latest_version")).isObject())
            versions.append(document.value(QLatin1String("latest_version")));
        if (document.isEmpty() || versions.isEmpty())
            throw orvane::Failure("ORVANE_SIGN_PDF_TOOL_RESPONSE_INCOMPLETE",
                                  "PDF tool response did not include output versions.");
        // With several split outputs, the last version is stored as the job's result.
        m_store->updateJob(jobId, QJsonObject{
            {QStringLiteral("status"), normalizedJobStatus(job, QStringLiteral("COMPLETED"))},
            {QStringLiteral("server_job_id"), textOf(job, "id")},
            {QStringLiteral("server_document_id"), textOf(document, "id")},
            {QStringLiteral("result_version_id"), textOf(versions.last().toObject(), "id")},
        });
        // Versions are mirrored in order. A failure stops the rest, and the catch overwrites the
        // COMPLETED status just stored with FAILED.
        for (const QJsonValue &version : versions)
            mirrorOutput(resultDocumentId, tool, document, version.toObject(), textOf(job, "id"));
        return m_store->getDocument(resultDocumentId);
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        m_store->updateJob(jobId, QJsonObject{{QStringLiteral("status"), QStringLiteral("FAILED")},
                                              {QStringLiteral("error"), text}});
        m_store->setDocumentStatus(resultDocumentId, QStringLiteral("FAILED"), text);
        throw;
    }
}

QJsonArray ServerDocuments::listExternalInvitations(const QString &documentId)
{
    QString serverId;
    if (!documentId.isEmpty()) {
        // A document with no string server id gives the id as passed, which is then used directly
        // as the server id.
        const QJsonValue stored = m_store->getDocument(documentId).value(QLatin1String("server_document_id"));
        serverId = stored.isString() ? stored.toString() : documentId;
    }
    // An empty id lists invitations across all documents.
    const QString path = serverId.isEmpty() ? QStringLiteral("/external-invites")
                                            : QStringLiteral("/documents/%1/external-invites").arg(serverId);
    return m_client->getJson(path, kInvitationTimeoutMs).value(QLatin1String("invitations")).toArray();
}

QJsonObject ServerDocuments::createExternalInvitation(const QString &documentId, const QJsonObject &input)
{
    // Uploads the document first when it has no server id yet.
    const QString serverId = ensureServerDocument(documentId);
    return m_client
        ->postJson(QStringLiteral("/documents/%1/external-invites").arg(serverId), input, kInvitationTimeoutMs)
        .value(QLatin1String("invitation"))
        .toObject();
}

QJsonObject ServerDocuments::cancelExternalInvitation(const QString &invitationId)
{
    // A response without an invitation object gives an empty object.
    return m_client
        ->postJson(QStringLiteral("/external-invites/%1/cancel").arg(invitationId), QJsonObject(), kInvitationTimeoutMs)
        .value(QLatin1String("invitation"))
        .toObject();
}

QJsonObject ServerDocuments::remindExternalInvitation(const QString &invitationId)
{
    return m_client
        ->postJson(QStringLiteral("/external-invites/%1/remind").arg(invitationId), QJsonObject(), kInvitationTimeoutMs)
        .value(QLatin1String("invitation"))
        .toObject();
}
