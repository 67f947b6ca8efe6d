// Downloads of document artifacts and multipart document uploads.
#include "api/signapiclient.h"

#include "api/contentdisposition.h"
#include "state/signurlpolicy.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

namespace {

QHttpPart textPart(const QString &name, const QString &value)
{
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, QStringLiteral("form-data; name=\"%1\"").arg(name));
    part.setBody(value.toUtf8());
    return part;
}

// A form-data parameter value inside double quotes: the quote and line breaks are
// percent-encoded as HTML forms do, so a file name can never end the value or add a header.
QString quotedFormValue(const QString &value)
{
    QString quoted;
    quoted.reserve(value.size());
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '"':
            quoted += QLatin1String("%22");
            break;
        case '\r':
            quoted += QLatin1String("%0D");
            break;
        case '\n':
            quoted += QLatin1String("%0A");
            break;
        default:
            quoted += c;
        }
    }
    return quoted;
}

} // namespace

void SignApiClient::checkDownloadUrl(const QUrl &url) const
{
    if (!m_policy || !m_policy->isCredentialedServiceUrl(url))
        throw orvane::Failure("ORVANE_SIGN_DOWNLOAD_ORIGIN_NOT_ALLOWED");
    // The path as the server will see it (dot segments resolved), so "…/documents/../../api/…"
    // cannot pass for a document download.
    const QString path = SignUrlPolicy::effectivePath(url);
    if (!path.startsWith(QLatin1String(SignUrlPolicy::kStartPath)) || !path.endsWith(QLatin1String("/download/")))
        throw orvane::Failure("ORVANE_SIGN_DOWNLOAD_PATH_NOT_ALLOWED");
}

SignApiClient::ReplyData SignApiClient::getDownloadFollowingRedirects(QUrl url, int timeoutMs, const CancelTest &cancel,
                                                                      const BodySink &sink, qint64 *streamed)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (int hop = 0;; ++hop) {
        QNetworkReply *reply = m_network->get(buildRequest(url, false));
        // A streamed body is read as the sink takes it: the network stops reading ahead past
        // a few MiB instead of buffering the whole artifact when the disk is slower.
        if (sink)
            reply->setReadBufferSize(kStreamReadBufferBytes);
        ReplyData data = waitForReply(reply, hop == 0 ? timeoutMs : int(qMax<qint64>(1, deadline.remainingTime())),
                                      cancel, sink, streamed);
        if (data.redirectTarget.isEmpty() || hop >= kMaxRedirects)
            return data;
        checkDownloadUrl(data.redirectTarget); // every hop passes the same checks as the first
        url = data.redirectTarget;
    }
}

QByteArray SignApiClient::download(const QString &urlText, int timeoutMs, const CancelTest &cancel,
                                   QString *contentType, QString *fileName)
{
    const QUrl url = QUrl(baseUrl()).resolved(QUrl(urlText));
    checkDownloadUrl(url);
    ReplyData reply = getDownloadFollowingRedirects(url, timeoutMs, cancel);
    if (!isSuccessStatus(reply.status))
        throw orvane::Failure("ORVANE_SIGN_DOWNLOAD_FAILED_" + std::to_string(reply.status));
    // A download cut short must never pass for the whole file: it would be written into the
    // user's folder.
    if (!reply.transferError.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_DOWNLOAD_INCOMPLETE", reply.transferError.toStdString());
    if (reply.body.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_DOWNLOAD_EMPTY_FILE");
    if (contentType)
        *contentType = reply.contentType;
    if (fileName)
        *fileName = downloadFileNameFromContentDisposition(reply.contentDisposition);
    return std::move(reply.body);
}

SignApiClient::StreamedDownload SignApiClient::downloadTo(const QString &urlText, int timeoutMs, const BodySink &sink,
                                                          const CancelTest &cancel)
{
    const QUrl url = QUrl(baseUrl()).resolved(QUrl(urlText));
    checkDownloadUrl(url);
    StreamedDownload result;
    ReplyData reply = getDownloadFollowingRedirects(url, timeoutMs, cancel, sink, &result.bytes);
    if (!isSuccessStatus(reply.status))
        throw orvane::Failure("ORVANE_SIGN_DOWNLOAD_FAILED_" + std::to_string(reply.status));
    if (!reply.transferError.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_DOWNLOAD_INCOMPLETE", reply.transferError.toStdString());
    if (result.bytes == 0)
        throw orvane::Failure("ORVANE_SIGN_DOWNLOAD_EMPTY_FILE");
    result.contentType = reply.contentType;
    result.fileName = downloadFileNameFromContentDisposition(reply.contentDisposition);
    return result;
}

QJsonObject SignApiClient::uploadDocument(const QString &filePath, const QString &fileName, const QString &sha256,
                                          const QJsonObject &fields, int timeoutMs, const CancelTest &cancel)
{
    auto file = std::make_unique<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly))
        throw orvane::Failure("ORVANE_SIGN_UPLOAD_FILE_READ_FAILED");

    auto multipart = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
    QHttpPart filePart;
    filePart.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QStringLiteral("form-data; name=\"file\"; filename=\"%1\"").arg(quotedFormValue(fileName)));
    filePart.setBodyDevice(file.get());
    multipart->append(filePart);
    multipart->append(textPart(QStringLiteral("sha256"), sha256));
    for (const char *key : {"title", "category"}) {
        const QString value = fields.value(QLatin1String(key)).toString().trimmed();
        if (!value.isEmpty())
            multipart->append(textPart(QLatin1String(key), value));
    }

    const QNetworkRequest request = buildRequest(apiUrl(QStringLiteral("/documents/uploads")), false);
    QNetworkReply *reply = m_network->post(request, multipart.get());
    // The body streams from the file while the reply lives; both go with it.
    file.release()->setParent(multipart.get());
    multipart.release()->setParent(reply);

    const ReplyData data = waitForReply(reply, timeoutMs, cancel);
    const QString status = QString::number(data.status);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(data.body.trimmed(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        throw orvane::Failure("ORVANE_SIGN_UPLOAD_FAILED_" + status.toStdString(),
                              "backend returned non-JSON response: " + responseExcerpt(data.body).toStdString());
    }
    const QJsonObject object = document.object();
    if (!isSuccessStatus(data.status) || !object.value(QLatin1String("ok")).toBool(false) ||
        !object.value(QLatin1String("document")).isObject())
        throw serviceFailure(object, QStringLiteral("ORVANE_SIGN_UPLOAD_FAILED_") + status);
    return object;
}
