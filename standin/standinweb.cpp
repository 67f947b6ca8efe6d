// The web application's pages, artifact downloads and the control endpoints of the stand-in.
#include "standinserver.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

namespace {

// Picks the Content-Type from the file name's suffix alone, matched case-sensitively; any other
// suffix, ".PNG" as well as ".png", falls back to application/octet-stream.
QByteArray contentTypeOf(const QString &name)
{
    if (name.endsWith(QLatin1String(".html")))
        return "text/html; charset=utf-8";
    if (name.endsWith(QLatin1String(".js")))
        return "text/javascript; charset=utf-8";
    if (name.endsWith(QLatin1String(".css")))
        return "text/css; charset=utf-8";
    if (name.endsWith(QLatin1String(".svg")))
        return "image/svg+xml";
    return "application/octet-stream";
}

// Serves a file from the bundled resources under :/standin/web/. The name must start with a
// lowercase letter or digit and hold only lowercase letters, digits, dots, underscores and
// hyphens, so a slash or a leading dot never reaches the resource path; a rejected name and a
// missing file give the same 404.
HttpResponse resource(const QString &name)
{
    static const QRegularExpression safeName(QStringLiteral("^[a-z0-9][a-z0-9._-]*$"));
    QFile file(QStringLiteral(":/standin/web/") + name);
    // The name test runs first, so the file is opened only for an accepted name.
    if (!safeName.match(name).hasMatch() || !file.open(QIODevice::ReadOnly))
        return HttpResponse::error(404, QStringLiteral("SIGN_NOT_FOUND"), QStringLiteral("No such file."));
    HttpResponse response = HttpResponse::bytes(200, contentTypeOf(name), file.readAll());
    response.setHeader("Cache-Control", "no-store");
    return response;
}

// Builds an attachment header with two names: an ASCII fallback where every character outside
// printable ASCII, and every quote or backslash, becomes '_', and a percent-encoded UTF-8
// filename*. For "ä b.pdf" this gives filename="_ b.pdf" and filename*=UTF-8''%C3%A4%20b.pdf.
QByteArray defaultDisposition(const QString &fileName)
{
    QByteArray ascii;
    for (const QChar c : fileName)
        ascii += (c.unicode() >= 0x20 && c.unicode() < 0x7f && c != QLatin1Char('"') && c != QLatin1Char('\\'))
                     ? char(c.unicode())
                     : '_';
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + QUrl::toPercentEncoding(fileName);
}

HttpResponse methodNotAllowed()
{
    return HttpResponse::error(405, QStringLiteral("SIGN_METHOD_NOT_ALLOWED"), QStringLiteral("Method not allowed."));
}

// Accepts an empty or whitespace-only body as an empty object. Otherwise the body must parse as
// JSON and be an object; on failure *object is still overwritten, with an empty object when the
// document is not one, and false is returned.
bool parseObject(const QByteArray &body, QJsonObject *object)
{
    if (body.trimmed().isEmpty()) {
        *object = QJsonObject();
        return true;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    *object = document.object();
    return error.error == QJsonParseError::NoError && document.isObject();
}

} // namespace

// Routes requests under /sign/app: the bare application path redirects, static files are served
// without credentials, and downloads need an authenticated caller; only GET and HEAD get past the
// redirect.
HttpResponse StandinServer::handleApp(const HttpRequest &request, const Caller &caller, const Fault &fault)
{
    const QString &path = request.path;
    // The redirect is answered before the method check, so any method on the bare path gets the
    // 302.
    if (path == QLatin1String("/sign/app") || path == QLatin1String("/sign/app/")) {
        HttpResponse moved = HttpResponse::bytes(302, "text/plain", "Moved\n");
        moved.setHeader("Location", "/sign/app/documents/");
        return moved;
    }
    if (request.method != "GET" && request.method != "HEAD")
        return methodNotAllowed();
    if (path.startsWith(QLatin1String("/sign/app/static/")))
        return resource(path.mid(int(qstrlen("/sign/app/static/"))));
    // Only document paths that also end in /download/ are downloads; other document paths fall
    // through to the application page.
    if (path.startsWith(QLatin1String("/sign/app/documents/")) && path.endsWith(QLatin1String("/download/"))) {
        // For /sign/app/documents/d1/download/ the parts are [d1, download]; for
        // /sign/app/documents/d1/versions/v3/download/ they are [d1, versions, v3, download].
        // Empty parts from doubled slashes are dropped.
        const QStringList parts =
            path.mid(int(qstrlen("/sign/app/documents/"))).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        // Credentials are checked before the shape of the path, so an unauthenticated caller gets
        // 401 even for a malformed download path.
        if (!caller.authenticated()) {
            return HttpResponse::error(401, QStringLiteral("SIGN_DEVICE_UNAUTHORIZED"),
                                       QStringLiteral("Device credentials are missing or invalid."));
        }
        // Two parts mean the document's latest version; the trailing download part is assured by
        // the suffix test above.
        if (parts.size() == 2)
            return download(request, parts.at(0), QString(), fault);
        if (parts.size() == 4 && parts.at(1) == QLatin1String("versions"))
            return download(request, parts.at(0), parts.at(2), fault);
        return HttpResponse::error(404, QStringLiteral("SIGN_DOCUMENT_NOT_FOUND"), QStringLiteral("No such document."));
    }
    // Every other page of the web application is the one-page application itself.
    return resource(QStringLiteral("index.html"));
}

HttpResponse StandinServer::download(const HttpRequest &request, const QString &documentId, const QString &versionId,
                                     const Fault &fault) const
{
    const auto document = m_documents.constFind(documentId);
    // A document that has no version ids counts as missing.
    if (document == m_documents.constEnd() || document->versionIds.isEmpty())
        return HttpResponse::error(404, QStringLiteral("SIGN_DOCUMENT_NOT_FOUND"), QStringLiteral("No such document."));
    // An empty version id means the last entry of the document's versionIds.
    const QString id = versionId.isEmpty() ? document->versionIds.last() : versionId;
    const auto version = m_versions.constFind(id);
    // A version that exists but belongs to another document is reported as not found, so a version
    // id is never served through the wrong document.
    if (version == m_versions.constEnd() || version->documentId != documentId)
        return HttpResponse::error(404, QStringLiteral("SIGN_DOCUMENT_VERSION_NOT_FOUND"),
                                   QStringLiteral("No such version."));
    // Purged versions keep their record and answer 410 rather than 404, with the same error code.
    if (version->purged)
        return HttpResponse::error(410, QStringLiteral("SIGN_DOCUMENT_VERSION_NOT_FOUND"),
                                   QStringLiteral("The version was purged."));
    QByteArray body = version->content;
    // The wrong_hash fault XORs the last byte with 0x5a: the length stays the same but any hash
    // over the bytes changes; an empty body is sent unchanged.
    if (fault.kind == QLatin1String("wrong_hash") && !body.isEmpty())
        body[body.size() - 1] = char(body.at(body.size() - 1) ^ 0x5a);
    HttpResponse response = HttpResponse::bytes(200, version->mimeType.toUtf8(), body);
    // The standin_disposition query parameter overrides the header: absent or empty gives the
    // default attachment header, "none" sends no header, and any other value is sent as given.
    const QString disposition = request.queryValue(QStringLiteral("standin_disposition"));
    if (disposition.isEmpty())
        response.setHeader("Content-Disposition", defaultDisposition(version->outputFilename));
    else if (disposition != QLatin1String("none"))
        response.setHeader("Content-Disposition", disposition.toUtf8());
    return response;
}

// Serves the /__standin/ control endpoints, matched on the exact list of path parts. Only requests
// and faults answer 405 for a wrong method; every other endpoint with a wrong method falls through
// to the final 404.
HttpResponse StandinServer::handleControl(const HttpRequest &request)
{
    const QStringList parts = request.path.mid(int(qstrlen("/__standin/"))).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QByteArray &method = request.method;
    QJsonObject body;
    // The body is parsed before routing, so a malformed body is rejected with 400 on every
    // endpoint, GET and DELETE included.
    if (!parseObject(request.body, &body))
        return HttpResponse::error(400, QStringLiteral("STANDIN_BAD_REQUEST"),
                                   QStringLiteral("Body must be a JSON object."));
    const QJsonObject ok{{QStringLiteral("ok"), true}};

    if (parts == QStringList{QStringLiteral("requests")}) {
        if (method == "GET")
            return HttpResponse::json(
                200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("requests"), m_requestLog}});
        if (method == "DELETE") {
            clearRequestLog();
            return HttpResponse::json(200, ok);
        }
        return methodNotAllowed();
    }
    if (parts == QStringList{QStringLiteral("faults")}) {
        if (method == "DELETE") {
            clearFaults();
            return HttpResponse::json(200, ok);
        }
        if (method != "POST")
            return methodNotAllowed();
        Fault fault;
        fault.kind = body.value(QLatin1String("fault")).toString();
        if (!faultKinds().contains(fault.kind))
            return HttpResponse::error(400, QStringLiteral("STANDIN_UNKNOWN_FAULT"),
                                       QStringLiteral("Unknown fault mode."));
        // Absent numbers read as 0 and absent strings as empty; count defaults to 1 and is raised
        // to at least 1, so 0 or -3 give remaining = 1.
        fault.status = body.value(QLatin1String("status")).toInt();
        fault.pathPrefix = body.value(QLatin1String("path_prefix")).toString();
        fault.remaining = qMax(1, body.value(QLatin1String("count")).toInt(1));
        fault.redirectTo = body.value(QLatin1String("redirect_to")).toString();
        fault.dripMs = body.value(QLatin1String("drip_ms")).toInt();
        fault.code = body.value(QLatin1String("code")).toString();
        queueFault(fault);
        return HttpResponse::json(200, ok);
    }
    // The update endpoint takes every method; handleUpdateControl decides what each one does.
    if (parts == QStringList{QStringLiteral("update")})
        return handleUpdateControl(request, body);
    if (parts == QStringList{QStringLiteral("state")} && method == "GET")
        return HttpResponse::json(200, stateSnapshot());
    if (parts == QStringList{QStringLiteral("documents")} && method == "POST") {
        const QString fileName = body.value(QLatin1String("file_name")).toString(QStringLiteral("dokumentas.pdf"));
        const QString title = body.value(QLatin1String("title")).toString(fileName);
        const qint64 size = qint64(body.value(QLatin1String("size")).toDouble());
        if (size < 0 || size > qint64(512) * 1024 * 1024)
            return HttpResponse::error(400, QStringLiteral("STANDIN_BAD_SIZE"), QStringLiteral("Size out of range."));
        QByteArray content;
        // A text field wins over size, and a positive size wins over the built-in PDF header text.
        if (body.contains(QLatin1String("text"))) {
            content = body.value(QLatin1String("text")).toString().toUtf8();
        } else if (size > 0) {
            content.resize(size);
            // Generated content cycles through the 23 letters a to w: size 25 gives a to w
            // followed by ab.
            for (qint64 i = 0; i < size; ++i)
                content[i] = char('a' + i % 23);
        } else {
            content = "%PDF-1.4\n% stand-in document\n";
        }
        const QJsonObject document =
            createDocument(title, fileName, content, body.value(QLatin1String("mime_type")).toString());
        return HttpResponse::json(200,
                                  QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("document"), document}});
    }
    if (parts == QStringList{QStringLiteral("jobs"), QStringLiteral("mode")} && method == "POST") {
        const QString mode = body.value(QLatin1String("mode")).toString();
        if (mode != QLatin1String("complete") && mode != QLatin1String("fail") && mode != QLatin1String("wait_pin"))
            return HttpResponse::error(400, QStringLiteral("STANDIN_UNKNOWN_MODE"),
                                       QStringLiteral("Unknown job mode."));
        setJobMode(mode);
        return HttpResponse::json(200, ok);
    }
    if (parts.size() == 3 && parts.at(0) == QLatin1String("jobs") && parts.at(2) == QLatin1String("resume") &&
        method == "POST") {
        if (!m_jobs.contains(parts.at(1)))
            return HttpResponse::error(404, QStringLiteral("SIGN_JOB_NOT_FOUND"), QStringLiteral("No such job."));
        m_jobs[parts.at(1)].resumed = true;
        return HttpResponse::json(200, ok);
    }
    if (parts.size() == 3 && parts.at(0) == QLatin1String("versions") && parts.at(2) == QLatin1String("purge") &&
        method == "POST") {
        if (!m_versions.contains(parts.at(1)))
            return HttpResponse::error(404, QStringLiteral("SIGN_DOCUMENT_VERSION_NOT_FOUND"),
                                       QStringLiteral("No such version."));
        m_versions[parts.at(1)].purged = true;
        return HttpResponse::json(200, ok);
    }
    if (parts == QStringList{QStringLiteral("reset")} && method == "POST") {
        // Each map is cleared together with its order list, so the two stay in step.
        m_documents.clear();
        m_documentOrder.clear();
        m_versions.clear();
        m_jobs.clear();
        m_invitations.clear();
        m_invitationOrder.clear();
        m_heartbeats = QJsonArray();
        m_acknowledgements = QJsonArray();
        m_activations = QJsonArray();
        m_requestLog = QJsonArray();
        m_queuedFaults.clear();
        m_defaultJobMode = QStringLiteral("complete");
        return HttpResponse::json(200, ok);
    }
    return HttpResponse::error(404, QStringLiteral("STANDIN_NOT_FOUND"), QStringLiteral("No such control endpoint."));
}
