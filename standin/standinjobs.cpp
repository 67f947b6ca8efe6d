// Documents, versions and PDF jobs of the stand-in.
#include "standinserver.h"

#include "minimalpdf.h"
#include "sha2digest.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QUuid>

namespace {

QString nowText()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Actions startJob accepts; any other action is refused before a job is stored.
const QStringList &knownActions()
{
    static const QStringList actions{QStringLiteral("convert_to_pdf"), QStringLiteral("pdfa_2b"),
                                     QStringLiteral("compress"),       QStringLiteral("split"),
                                     QStringLiteral("merge"),          QStringLiteral("watermark_orvane_stamp")};
    return actions;
}

// pollJob leaves a job in one of these statuses unchanged. WAITING_FOR_PIN1 is not listed, so such
// a job is evaluated again on each poll.
bool isTerminal(const QString &status)
{
    return status == QLatin1String("COMPLETED") || status == QLatin1String("FAILED") ||
           status == QLatin1String("CANCELLED") || status == QLatin1String("EXPIRED_PURGED");
}

// Removes the last extension only when the dot is not the first character. So 'report.v2.pdf'
// becomes 'report.v2' while '.pdf' stays as it is. An empty title gives a fixed default name.
QString baseName(const QString &title)
{
    QString base = title;
    const int dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot > 0)
        base.truncate(dot);
    return base.isEmpty() ? QStringLiteral("dokumentas") : base;
}

} // namespace

// Creates a document with no versions and appends its id to m_documentOrder, which sets the
// listing order.
QString StandinServer::addDocument(const QString &title, const QString &category, const QString &status)
{
    Document document{newId(), title, category, status, nowText(), {}};
    m_documents.insert(document.id, document);
    m_documentOrder.append(document.id);
    return document.id;
}

// The document must already exist, because operator[] would otherwise insert an empty one. Version
// numbers count from 1 within each document, so the third version added gets 3. The SHA-256
// computed here is served later as file_hash and compared against delivery acknowledgements.
QString StandinServer::addVersion(const QString &documentId, const QByteArray &content, const QString &mimeType,
                                  const QString &outputFilename, const QString &kind)
{
    Document &document = m_documents[documentId];
    Version version;
    version.id = newId();
    version.documentId = documentId;
    version.number = int(document.versionIds.size()) + 1;
    version.content = content;
    version.sha256 = QString::fromStdString(
        orvane::Sha2Digest::hexOf(orvane::Sha2Algorithm::Sha256, content.constData(), std::size_t(content.size())));
    version.mimeType = mimeType.isEmpty() ? QStringLiteral("application/octet-stream") : mimeType;
    version.outputFilename = outputFilename;
    version.kind = kind;
    version.createdAt = nowText();
    m_versions.insert(version.id, version);
    document.versionIds.append(version.id);
    return version.id;
}

// The download URL is built from the given origin, so it follows whichever host the request or
// caller supplies.
QJsonObject StandinServer::versionJson(const Version &version, const QString &origin) const
{
    return QJsonObject{
        {QStringLiteral("id"), version.id},
        {QStringLiteral("document_id"), version.documentId},
        {QStringLiteral("version_number"), version.number},
        {QStringLiteral("download_url"),
         QStringLiteral("%1/sign/app/documents/%2/versions/%3/download/").arg(origin, version.documentId, version.id)},
        {QStringLiteral("file_hash"), version.sha256},
        {QStringLiteral("mime_type"), version.mimeType},
        {QStringLiteral("output_filename"), version.outputFilename},
        {QStringLiteral("size_bytes"), double(version.content.size())},
        {QStringLiteral("kind"), version.kind},
        {QStringLiteral("created_at"), version.createdAt},
    };
}

// latest_version appears only when the document has at least one version, and it is the one added
// last.
QJsonObject StandinServer::documentJson(const Document &document, const QString &origin) const
{
    QJsonObject object{
        {QStringLiteral("id"), document.id},
        {QStringLiteral("title"), document.title},
        {QStringLiteral("category"), document.category},
        {QStringLiteral("status"), document.status},
        {QStringLiteral("created_at"), document.createdAt},
        {QStringLiteral("version_count"), int(document.versionIds.size())},
    };
    if (!document.versionIds.isEmpty())
        object.insert(QStringLiteral("latest_version"),
                      versionJson(m_versions.value(document.versionIds.last()), origin));
    return object;
}

// Creates a document with one ORIGINAL version outside any request, so its URLs use the server's
// own origin. A blank MIME type defaults to application/pdf.
QJsonObject StandinServer::createDocument(const QString &title, const QString &fileName, const QByteArray &content,
                                          const QString &mimeType)
{
    const QString documentId = addDocument(title, QString(), QStringLiteral("UPLOADED"));
    addVersion(documentId, content, mimeType.isEmpty() ? QStringLiteral("application/pdf") : mimeType, fileName,
               QStringLiteral("ORIGINAL"));
    return documentJson(m_documents.value(documentId), origin());
}

// The body, the action and every source document are checked before the job is stored, so a
// refused request leaves no job. merge takes at least two ids from document_ids; any other action
// takes one document_id, and a missing one becomes an empty id that fails with 404. The mode comes
// from the first non-empty of the standin_job query item, the x-standin-job header, the body's
// standin_job field and m_defaultJobMode.
HttpResponse StandinServer::startJob(const HttpRequest &request)
{
    QJsonParseError parseError{};
    const QJsonDocument parsed = QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !parsed.isObject())
        return HttpResponse::error(400, QStringLiteral("SIGN_BAD_REQUEST"),
                                   QStringLiteral("Body must be a JSON object."));
    const QJsonObject body = parsed.object();
    Job job;
    job.id = newId();
    job.action = body.value(QLatin1String("action")).toString();
    job.input = body;
    job.status = QStringLiteral("RUNNING");
    job.createdAt = nowText();
    if (!knownActions().contains(job.action))
        return HttpResponse::error(400, QStringLiteral("SIGN_PDF_ACTION_UNSUPPORTED"),
                                   QStringLiteral("Unknown PDF action."));
    if (job.action == QLatin1String("merge")) {
        // Entries that are not strings become empty ids; they count toward the minimum of two but
        // then fail the existence check.
        for (const QJsonValue &id : body.value(QLatin1String("document_ids")).toArray())
            job.sourceDocumentIds.append(id.toString());
        if (job.sourceDocumentIds.size() < 2)
            return HttpResponse::error(400, QStringLiteral("SIGN_PDF_MERGE_NEEDS_DOCUMENTS"),
                                       QStringLiteral("Merge needs at least two documents."));
    } else {
        job.sourceDocumentIds.append(body.value(QLatin1String("document_id")).toString());
    }
    for (const QString &id : job.sourceDocumentIds) {
        if (!m_documents.contains(id))
            return HttpResponse::error(404, QStringLiteral("SIGN_DOCUMENT_NOT_FOUND"),
                                       QStringLiteral("No such document."));
    }
    job.mode = request.queryValue(QStringLiteral("standin_job"));
    if (job.mode.isEmpty())
        job.mode = QString::fromUtf8(request.header("x-standin-job"));
    if (job.mode.isEmpty())
        job.mode = body.value(QLatin1String("standin_job")).toString();
    if (job.mode.isEmpty())
        job.mode = m_defaultJobMode;
    m_jobs.insert(job.id, job);
    return HttpResponse::json(200, jobResponse(job, requestOrigin(request)));
}

// Jobs move only when polled, and each poll is counted. A job that is not terminal fails in fail
// mode, or waits for a PIN in wait_pin mode while its resumed flag is false. Any other mode,
// including an empty one, completes during this same poll. For example, a default-mode job reads
// COMPLETED on its first poll.
HttpResponse StandinServer::pollJob(const HttpRequest &request, const QString &jobId)
{
    auto found = m_jobs.find(jobId);
    if (found == m_jobs.end())
        return HttpResponse::error(404, QStringLiteral("SIGN_JOB_NOT_FOUND"), QStringLiteral("No such job."));
    Job &job = found.value();
    ++job.polls;
    if (!isTerminal(job.status)) {
        if (job.mode == QLatin1String("fail"))
            job.status = QStringLiteral("FAILED");
        else if (job.mode == QLatin1String("wait_pin") && !job.resumed)
            job.status = QStringLiteral("WAITING_FOR_PIN1");
        else
            completeJob(job);
    }
    return HttpResponse::json(200, jobResponse(job, requestOrigin(request)));
}

// Writes placeholder PDFs; the content of the sources is not processed. merge creates a new
// document, titled from the request or a default, holding one PDF. split adds three PDFs as new
// versions of the first source. Every other action adds one PDF named from the base name and the
// action, so 'contract.docx' with compress gives 'contract-compress.pdf'. The result document is
// then marked PROCESSED.
void StandinServer::completeJob(Job &job)
{
    const Document source = m_documents.value(job.sourceDocumentIds.first());
    const QString base = baseName(source.title);
    if (job.action == QLatin1String("merge")) {
        QString title = job.input.value(QLatin1String("title")).toString().trimmed();
        if (title.isEmpty())
            title = QStringLiteral("Sujungtas PDF");
        job.resultDocumentId = addDocument(title, QString(), QStringLiteral("PROCESSED"));
        job.outputVersionIds.append(addVersion(
            job.resultDocumentId, minimalPdf(QStringLiteral("Merged: %1 documents").arg(job.sourceDocumentIds.size())),
            QStringLiteral("application/pdf"), title + QStringLiteral(".pdf"), QStringLiteral("PROCESSED")));
    } else if (job.action == QLatin1String("split")) {
        job.resultDocumentId = source.id;
        for (int page = 1; page <= 3; ++page) {
            job.outputVersionIds.append(
                addVersion(source.id, minimalPdf(QStringLiteral("%1, part %2").arg(base).arg(page)),
                           QStringLiteral("application/pdf"), QStringLiteral("%1-%2.pdf").arg(base).arg(page),
                           QStringLiteral("PROCESSED")));
        }
    } else {
        job.resultDocumentId = source.id;
        job.outputVersionIds.append(addVersion(
            source.id, minimalPdf(QStringLiteral("%1 (%2)").arg(base, job.action)), QStringLiteral("application/pdf"),
            QStringLiteral("%1-%2.pdf").arg(base, job.action), QStringLiteral("PROCESSED")));
    }
    m_documents[job.resultDocumentId].status = QStringLiteral("PROCESSED");
    job.status = QStringLiteral("COMPLETED");
}

// id, status, action and created_at always appear. FAILED adds an error code and a message.
// COMPLETED adds the result document; for split it also adds all three output versions, because
// the document itself shows only the latest.
QJsonObject StandinServer::jobResponse(const Job &job, const QString &origin) const
{
    QJsonObject jobObject{
        {QStringLiteral("id"), job.id},
        {QStringLiteral("status"), job.status},
        {QStringLiteral("action"), job.action},
        {QStringLiteral("created_at"), job.createdAt},
    };
    QJsonObject response{{QStringLiteral("ok"), true}};
    if (job.status == QLatin1String("FAILED")) {
        jobObject.insert(QStringLiteral("error_code"), QStringLiteral("SIGN_PDF_JOB_FAILED"));
        response.insert(QStringLiteral("message"), QStringLiteral("The stand-in failed this job on request."));
    }
    if (job.status == QLatin1String("COMPLETED")) {
        jobObject.insert(QStringLiteral("document_id"), job.resultDocumentId);
        response.insert(QStringLiteral("document"), documentJson(m_documents.value(job.resultDocumentId), origin));
        if (job.action == QLatin1String("split")) {
            QJsonArray versions;
            for (const QString &id : job.outputVersionIds)
                versions.append(versionJson(m_versions.value(id), origin));
            response.insert(QStringLiteral("versions"), versions);
        }
    }
    response.insert(QStringLiteral("job"), jobObject);
    return response;
}

// Collects the recorded state for inspection. Documents and invitations come in creation order and
// jobs in the map's own iteration order, followed by the stored heartbeat, acknowledgement and
// activation bodies. Devices appear only as a count, so no secret hashes are included.
QJsonObject StandinServer::stateSnapshot() const
{
    QJsonArray documents;
    for (const QString &id : m_documentOrder)
        documents.append(documentJson(m_documents.value(id), origin()));
    QJsonArray jobs;
    for (const Job &job : m_jobs)
        jobs.append(QJsonObject{{QStringLiteral("id"), job.id},
                                {QStringLiteral("action"), job.action},
                                {QStringLiteral("status"), job.status},
                                {QStringLiteral("mode"), job.mode},
                                {QStringLiteral("polls"), job.polls},
                                {QStringLiteral("input"), job.input}});
    QJsonArray invitations;
    for (const QString &id : m_invitationOrder)
        invitations.append(m_invitations.value(id));
    return QJsonObject{
        {QStringLiteral("documents"), documents},
        {QStringLiteral("jobs"), jobs},
        {QStringLiteral("invitations"), invitations},
        {QStringLiteral("heartbeats"), m_heartbeats},
        {QStringLiteral("acknowledgements"), m_acknowledgements},
        {QStringLiteral("activations"), m_activations},
        {QStringLiteral("devices"), int(m_devicesBySecret.size())},
    };
}
