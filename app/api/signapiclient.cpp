// Requests and headers: URLs, credentials, JSON requests and the error texts of JSON answers.
#include "api/signapiclient.h"

#include "state/appstate.h"
#include "deployment.h"
#include "state/signurlpolicy.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRegularExpression>

SignApiClient::SignApiClient(const AppState *state, const SignUrlPolicy *policy, QObject *parent)
    : QObject(parent), m_state(state), m_policy(policy), m_network(new QNetworkAccessManager(this))
{
    // Redirects are judged here, hop by hop, so credentials never follow one to a foreign origin.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QString SignApiClient::baseUrl() const
{
    // Without a policy, every API URL resolves against the production origin.
    return m_policy ? m_policy->baseUrl() : QString::fromLatin1(Deployment::kProductionOrigin);
}

QUrl SignApiClient::apiUrl(const QString &path) const
{
    QString relative = path;
    if (!relative.startsWith(QLatin1Char('/')))
        relative.prepend(QLatin1Char('/'));
    // A path without a leading slash gets one, so "status" and "/status" both become the API
    // marker plus "/status", resolved against the base URL.
    return QUrl(baseUrl()).resolved(QUrl(QLatin1String(SignUrlPolicy::kApiMarker) + relative));
}

QNetworkRequest SignApiClient::buildRequest(const QUrl &url, bool jsonBody) const
{
    QNetworkRequest request(url);
    // The manual policy is also set on each request, so every 3xx answer comes back to
    // sendJsonFollowingRedirects instead of being followed inside the network layer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("User-Agent", QByteArray("OrvaneSignNext/") + Deployment::kApplicationVersion);
    // Credentials are added only once the device is activated; an activated client with no policy,
    // or with a URL the policy does not credential, throws instead of sending.
    if (m_state && m_state->isActivated()) {
        if (!m_policy || !m_policy->isCredentialedServiceUrl(url))
            throw orvane::Failure("ORVANE_SIGN_AUTH_URL_NOT_ALLOWED");
        request.setRawHeader("Authorization", "Bearer " + m_state->deviceSecret().toUtf8());
        request.setRawHeader("X-Orvane-Sign-Device-Id", m_state->deviceId().toUtf8());
    }
    if (jsonBody)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    return request;
}

QString SignApiClient::responseExcerpt(const QByteArray &body)
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    // Example: the body "<html>\n  <h1>Bad</h1>" becomes "<html> <h1>Bad</h1>", and longer text is
    // cut to its first 180 characters.
    return QString::fromUtf8(body).replace(whiteSpace, QStringLiteral(" ")).trimmed().left(180);
}

orvane::Failure SignApiClient::serviceFailure(const QJsonObject &response, const QString &fallbackCode)
{
    const QJsonObject error = response.value(QLatin1String("error")).toObject();
    const QString code = error.value(QLatin1String("code")).toString();
    // An error object without a code, or no error object at all, yields the fallback code with no
    // message.
    if (code.isEmpty())
        return orvane::Failure(fallbackCode.toStdString());
    return orvane::Failure(code.toStdString(), error.value(QLatin1String("message")).toString().toStdString());
}

QJsonObject SignApiClient::getJson(const QString &path, int timeoutMs)
{
    return requestJson(QStringLiteral("GET"), path, QJsonObject(), timeoutMs);
}

QJsonObject SignApiClient::postJson(const QString &path, const QJsonObject &body, int timeoutMs)
{
    return requestJson(QStringLiteral("POST"), path, body, timeoutMs);
}

QJsonObject SignApiClient::requestJson(const QString &method, const QString &path, const QJsonObject &body,
                                       int timeoutMs, const CancelTest &cancel)
{
    // Any method other than GET or PATCH is sent as POST.
    const Send send = method == QLatin1String("GET")     ? Send::Get
                      : method == QLatin1String("PATCH") ? Send::Patch
                                                         : Send::Post;
    // GET sends neither a body nor a JSON content type; the other methods send the object as
    // compact JSON.
    const QByteArray payload = send == Send::Get ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
    const ReplyData reply =
        sendJsonFollowingRedirects(send, apiUrl(path), payload, send != Send::Get, timeoutMs, cancel);

    const QString status = QString::number(reply.status);
    const QByteArray trimmed = reply.body.trimmed();
    // An empty body counts as an empty object on success; otherwise it becomes a failure naming
    // the status, such as ORVANE_SIGN_API_FAILED_502.
    if (trimmed.isEmpty()) {
        if (!isSuccessStatus(reply.status))
            throw orvane::Failure("ORVANE_SIGN_API_FAILED_" + status.toStdString(),
                                  "backend returned an empty response");
        return QJsonObject();
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(trimmed, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        throw orvane::Failure("ORVANE_SIGN_API_FAILED_" + status.toStdString(),
                              "backend returned non-JSON response: " + responseExcerpt(reply.body).toStdString());
    }
    const QJsonObject object = document.object();
    // An "ok" that is absent or not a boolean counts as true, so a 2xx answer fails here only when
    // "ok" is explicitly false.
    if (!isSuccessStatus(reply.status) || !object.value(QLatin1String("ok")).toBool(true))
        throw serviceFailure(object, QStringLiteral("ORVANE_SIGN_API_FAILED_") + status);
    return object;
}

SignApiClient::ReplyData SignApiClient::sendJsonFollowingRedirects(Send send, QUrl url, const QByteArray &body,
                                                                   bool jsonBody, int timeoutMs,
                                                                   const CancelTest &cancel)
{
    // One deadline covers the whole chain: the first hop gets the full timeout, and later hops get
    // only what remains, at least 1 ms.
    const QDeadlineTimer deadline(timeoutMs);
    for (int hop = 0;; ++hop) {
        const QNetworkRequest request = buildRequest(url, jsonBody);
        QNetworkReply *reply = send == Send::Get     ? m_network->get(request)
                               : send == Send::Patch ? m_network->sendCustomRequest(request, "PATCH", body)
                                                     : m_network->post(request, body);
        ReplyData data =
            waitForReply(reply, hop == 0 ? timeoutMs : int(qMax<qint64>(1, deadline.remainingTime())), cancel);
        // Once kMaxRedirects hops are reached, the redirect answer itself is returned to the
        // caller, which then judges it by its non-2xx status.
        if (data.redirectTarget.isEmpty() || hop >= kMaxRedirects)
            return data;
        // Follow only within the service: the hop must be a URL that may carry the credentials.
        if (!m_policy || !m_policy->isCredentialedServiceUrl(data.redirectTarget))
            throw orvane::Failure("ORVANE_SIGN_AUTH_URL_NOT_ALLOWED");
        url = data.redirectTarget;
        // 307 and 308 keep the method and the body for the next hop.
        if (data.status != 307 && data.status != 308) {
            send = Send::Get; // 301, 302, 303: the next hop is a plain GET, as browsers do
            jsonBody = false;
        }
    }
}
