/*
 * Lookup, building and status-text helpers for the request and response structs. Request headers
 * are matched byte for byte against a name the caller has already lower-cased. Response headers
 * are matched ignoring case, so a handler can set a header in any spelling and replace it later.
 * The static builders all end in bytes().
 */
#include "httpmessage.h"

#include <QJsonDocument>

// Returns the first header with exactly this name, or an empty array when it is absent, which
// looks the same as a present header with an empty value; hasHeader tells the two apart.
QByteArray HttpRequest::header(const QByteArray &lowerName) const
{
    for (const auto &entry : headers) {
        if (entry.first == lowerName)
            return entry.second;
    }
    return QByteArray();
}

bool HttpRequest::hasHeader(const QByteArray &lowerName) const
{
    for (const auto &entry : headers) {
        if (entry.first == lowerName)
            return true;
    }
    return false;
}

QString HttpRequest::queryValue(const QString &key) const
{
    // A key that is missing yields an empty string; percent-escapes in the value come back
    // decoded.
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

void HttpResponse::setHeader(const QByteArray &name, const QByteArray &value)
{
    // Replaces the value of the first entry whose name matches ignoring case, keeping that entry's
    // position and spelling; only an unseen name is appended, so repeated calls never duplicate a
    // header.
    for (auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            entry.second = value;
            return;
        }
    }
    headers.append({name, value});
}

QByteArray HttpResponse::header(const QByteArray &name) const
{
    for (const auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return entry.second;
    }
    return QByteArray();
}

HttpResponse HttpResponse::json(int status, const QJsonObject &object)
{
    return bytes(status, "application/json; charset=utf-8", QJsonDocument(object).toJson(QJsonDocument::Compact));
}

HttpResponse HttpResponse::error(int status, const QString &code, const QString &message)
{
    // The body is compact JSON shaped like {"ok":false,"error":{"code":...,"message":...}}, with
    // the status and JSON content type set by json().
    return json(status, QJsonObject{{QStringLiteral("ok"), false},
                                    {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code},
                                                                          {QStringLiteral("message"), message}}}});
}

HttpResponse HttpResponse::bytes(int status, const QByteArray &contentType, const QByteArray &body)
{
    HttpResponse response;
    response.status = status;
    // An empty content type leaves the response with no Content-Type header at all.
    if (!contentType.isEmpty())
        response.setHeader("Content-Type", contentType);
    response.body = body;
    return response;
}

QByteArray HttpResponse::reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    // Any status not listed still gets a non-empty phrase, so a status line is never written
    // without one.
    default:
        return "Status";
    }
}
