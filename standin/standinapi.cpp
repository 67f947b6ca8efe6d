// The REST endpoints under /sign/api/v1: activation, heartbeat, uploads, invitations and the
// delivery acknowledgement. Jobs and documents are in standinjobs.cpp.
#include "standinserver.h"

#include "desktopbodycheck.h"
#include "multipartform.h"
#include "sha2digest.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUuid>

namespace {

// UTC timestamp in ISO 8601 with milliseconds, stamped onto recorded bodies and invitations.
QString nowText()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// Random UUID without braces, used for device and invitation ids.
QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Accepts only bodies that parse as JSON with an object at the top level; arrays and scalars are
// refused like invalid JSON. *object is written only on success.
bool parseBody(const HttpRequest &request, QJsonObject *object)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    *object = document.object();
    return true;
}

HttpResponse badJson()
{
    return HttpResponse::error(400, QStringLiteral("SIGN_BAD_REQUEST"), QStringLiteral("Body must be a JSON object."));
}

HttpResponse unauthorized()
{
    return HttpResponse::error(401, QStringLiteral("SIGN_DEVICE_UNAUTHORIZED"),
                               QStringLiteral("Device credentials are missing or invalid."));
}

// 32 bytes from the system generator, filled as eight 32-bit words, then encoded as Base64url
// without padding (43 characters). Only the SHA-256 of this secret is stored, so the plain value
// exists only in the activation reply.
QString randomSecret()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Picks the type from the text after the last dot, case-insensitively. A name with no dot uses the
// whole name as its suffix, so it falls through to application/octet-stream.
QString mimeTypeForName(const QString &fileName)
{
    const QString suffix = fileName.section(QLatin1Char('.'), -1).toLower();
    if (suffix == QLatin1String("pdf"))
        return QStringLiteral("application/pdf");
    if (suffix == QLatin1String("adoc") || suffix == QLatin1String("asice"))
        return QStringLiteral("application/vnd.etsi.asic-e+zip");
    if (suffix == QLatin1String("docx"))
        return QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    if (suffix == QLatin1String("txt"))
        return QStringLiteral("text/plain");
    if (suffix == QLatin1String("png"))
        return QStringLiteral("image/png");
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return QStringLiteral("image/jpeg");
    return QStringLiteral("application/octet-stream");
}

} // namespace

// Routes on the path below the API prefix, split on slashes with empty segments dropped, so a
// trailing or doubled slash does not change the match. Activation is the only route open without
// device credentials, and it answers 405 to any method but POST. Every other route needs an
// authenticated caller. A known path with the wrong method gets the same final 404 as an unknown
// path.
HttpResponse StandinServer::handleApi(const HttpRequest &request, const QString &apiPath, const Caller &caller)
{
    const QStringList parts = apiPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    if (parts == QStringList{QStringLiteral("installs"), QStringLiteral("activate")})
        return post ? activate(request)
                    : HttpResponse::error(405, QStringLiteral("SIGN_METHOD_NOT_ALLOWED"), QString());
    if (!caller.authenticated())
        return unauthorized();

    if (parts == QStringList{QStringLiteral("heartbeat")} && post)
        return heartbeat(request, caller);
    if (parts == QStringList{QStringLiteral("documents"), QStringLiteral("uploads")} && post)
        return upload(request);
    // Lists documents in creation order, which m_documentOrder keeps because the map does not.
    if (parts == QStringList{QStringLiteral("documents")} && get) {
        QJsonArray documents;
        for (const QString &id : m_documentOrder)
            documents.append(documentJson(m_documents.value(id), requestOrigin(request)));
        return HttpResponse::json(200,
                                  QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("documents"), documents}});
    }
    // Any two-segment documents path with GET is treated as a document id, so GET
    // documents/uploads is looked up as an id.
    if (parts.size() == 2 && parts.at(0) == QLatin1String("documents") && get) {
        if (!m_documents.contains(parts.at(1)))
            return HttpResponse::error(404, QStringLiteral("SIGN_DOCUMENT_NOT_FOUND"),
                                       QStringLiteral("No such document."));
        return HttpResponse::json(200,
                                  QJsonObject{{QStringLiteral("ok"), true},
                                              {QStringLiteral("document"),
                                               documentJson(m_documents.value(parts.at(1)), requestOrigin(request))}});
    }
    if (parts == QStringList{QStringLiteral("jobs"), QStringLiteral("pdf")} && post)
        return startJob(request);
    if (parts.size() == 2 && parts.at(0) == QLatin1String("jobs") && get)
        return pollJob(request, parts.at(1));
    if (parts == QStringList{QStringLiteral("external-invites")} && get)
        return listInvitations(QString());
    // On this path, a method other than GET or POST falls through to the final 404.
    if (parts.size() == 3 && parts.at(0) == QLatin1String("documents") &&
        parts.at(2) == QLatin1String("external-invites")) {
        if (get)
            return listInvitations(parts.at(1));
        if (post)
            return createInvitation(request, parts.at(1));
    }
    if (parts.size() == 3 && parts.at(0) == QLatin1String("external-invites") && post &&
        (parts.at(2) == QLatin1String("cancel") || parts.at(2) == QLatin1String("remind")))
        return changeInvitation(parts.at(1), parts.at(2));
    if (parts == QStringList{QStringLiteral("delivery"), QStringLiteral("ack")} && post)
        return acknowledgeDelivery(request, caller);
    return HttpResponse::error(404, QStringLiteral("SIGN_ENDPOINT_NOT_FOUND"), QStringLiteral("No such endpoint."));
}

// The trimmed code must equal m_demoCode, and an empty code is always refused. Each success
// creates a new device with a fresh id and secret and saves the device list. It also records the
// request body with the shape problems found by activationBodyProblems, for later inspection.
HttpResponse StandinServer::activate(const HttpRequest &request)
{
    QJsonObject body;
    if (!parseBody(request, &body))
        return badJson();
    const QString code = body.value(QLatin1String("activation_code")).toString().trimmed();
    if (code.isEmpty() || code != m_demoCode) {
        return HttpResponse::error(403, QStringLiteral("SIGN_ACTIVATION_CODE_INVALID"),
                                   QStringLiteral("Aktyvacijos kodas neteisingas arba nebegalioja."));
    }
    Device device{newId(), QStringLiteral("ws-demo")};
    const QString secret = randomSecret();
    // Devices are keyed by the hex SHA-256 of the secret, which identify recomputes from the
    // bearer token.
    m_devicesBySecret.insert(secretKey(secret), device);
    saveDevices();
    QJsonObject recorded = body;
    recorded.remove(QStringLiteral("activation_code")); // codes are not kept
    recorded.insert(QStringLiteral("shape_problems"), QJsonArray::fromStringList(activationBodyProblems(body)));
    recorded.insert(QStringLiteral("device_id"), device.id);
    recorded.insert(QStringLiteral("received_at"), nowText());
    m_activations.append(recorded);
    // URLs in the reply follow the Host header the client sent, falling back to the server's own
    // origin.
    const QString base = requestOrigin(request);
    return HttpResponse::json(
        200,
        QJsonObject{
            {QStringLiteral("ok"), true},
            {QStringLiteral("device_id"), device.id},
            {QStringLiteral("device_secret"), secret},
            {QStringLiteral("workspace_id"), device.workspaceId},
            {QStringLiteral("app_url"), QStringLiteral("/sign/app/documents/")},
            {QStringLiteral("api_base"), base + QStringLiteral("/sign/api/v1")},
            {QStringLiteral("license"), QJsonObject{{QStringLiteral("plan"), QStringLiteral("demo")},
                                                    {QStringLiteral("seats"), 5},
                                                    {QStringLiteral("valid_until"), QStringLiteral("2099-12-31")}}},
            {QStringLiteral("signer_profile"),
             QJsonObject{{QStringLiteral("bound"), true},
                         {QStringLiteral("display_name"), QStringLiteral("Demo Pasirašantysis")},
                         {QStringLiteral("email"), QStringLiteral("demo@orvane.example")},
                         {QStringLiteral("visual_position"), QStringLiteral("top_right")}}},
        });
}

// A JSON object always gets 200. Shape problems are stored with the body for inspection and are
// not returned to the caller.
HttpResponse StandinServer::heartbeat(const HttpRequest &request, const Caller &caller)
{
    QJsonObject body;
    if (!parseBody(request, &body))
        return badJson();
    const QStringList problems = heartbeatBodyProblems(body);
    body.insert(QStringLiteral("shape_problems"), QJsonArray::fromStringList(problems));
    body.insert(QStringLiteral("device_id"), caller.deviceId);
    body.insert(QStringLiteral("received_at"), nowText());
    m_heartbeats.append(body);
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("ok"), true}});
}

// Checks run in order: a well-formed multipart body, a part named file that carries a filename
// attribute, non-empty content, then a sha256 field equal to the hex SHA-256 of the file. Only
// after all of them pass are a document and its first ORIGINAL version created.
HttpResponse StandinServer::upload(const HttpRequest &request)
{
    MultipartForm form;
    if (!form.parse(request.header("content-type"), request.body))
        return HttpResponse::error(400, QStringLiteral("SIGN_UPLOAD_MALFORMED"),
                                   QStringLiteral("Expected multipart/form-data."));
    const MultipartForm::Part *file = form.part(QStringLiteral("file"));
    if (!file || !file->hasFileName)
        return HttpResponse::error(400, QStringLiteral("SIGN_UPLOAD_FILE_REQUIRED"),
                                   QStringLiteral("The file part is missing."));
    if (file->length == 0)
        return HttpResponse::error(400, QStringLiteral("SIGN_UPLOAD_EMPTY_FILE"), QStringLiteral("The file is empty."));
    // The claim is lowercased before comparison. A missing sha256 part gives an empty string,
    // which never equals a SHA-256 hex digest, so the upload is refused.
    const QString claimed = form.text(QStringLiteral("sha256")).trimmed().toLower();
    // The hash is taken over a view into the form's body, so the file is not copied for it;
    // content() below copies the bytes into the version.
    const QByteArrayView bytes = form.view(*file);
    const QString actual = QString::fromStdString(
        orvane::Sha2Digest::hexOf(orvane::Sha2Algorithm::Sha256, bytes.data(), std::size_t(bytes.size())));
    if (claimed != actual) {
        return HttpResponse::error(400, QStringLiteral("SIGN_UPLOAD_HASH_MISMATCH"),
                                   QStringLiteral("The file does not match its sha256."));
    }
    // A blank title falls back to the uploaded file name.
    QString title = form.text(QStringLiteral("title")).trimmed();
    if (title.isEmpty())
        title = file->fileName;
    const QString documentId =
        addDocument(title, form.text(QStringLiteral("category")).trimmed(), QStringLiteral("UPLOADED"));
    addVersion(documentId, form.content(*file), mimeTypeForName(file->fileName), file->fileName,
               QStringLiteral("ORIGINAL"));
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("ok"), true},
                                               {QStringLiteral("document"),
                                                documentJson(m_documents.value(documentId), requestOrigin(request))}});
}

// An empty documentId lists every invitation. Otherwise the document must exist, and only its
// invitations are returned, in creation order.
HttpResponse StandinServer::listInvitations(const QString &documentId) const
{
    if (!documentId.isEmpty() && !m_documents.contains(documentId))
        return HttpResponse::error(404, QStringLiteral("SIGN_DOCUMENT_NOT_FOUND"), QStringLiteral("No such document."));
    QJsonArray invitations;
    for (const QString &id : m_invitationOrder) {
        const QJsonObject invitation = m_invitations.value(id);
        if (documentId.isEmpty() || invitation.value(QLatin1String("document_id")).toString() == documentId)
            invitations.append(invitation);
    }
    return HttpResponse::json(200,
                              QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("invitations"), invitations}});
}

// The stored invitation starts as the whole request body. The server's own fields then overwrite
// any the client sent, so the caller cannot set id, document_id, status, reminder_count or
// created_at.
HttpResponse StandinServer::createInvitation(const HttpRequest &request, const QString &documentId)
{
    if (!m_documents.contains(documentId))
        return HttpResponse::error(404, QStringLiteral("SIGN_DOCUMENT_NOT_FOUND"), QStringLiteral("No such document."));
    QJsonObject body;
    if (!parseBody(request, &body))
        return badJson();
    static const QRegularExpression emailShape(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    const QString email = body.value(QLatin1String("email")).toString().trimmed();
    if (!emailShape.match(email).hasMatch())
        return HttpResponse::error(400, QStringLiteral("SIGN_INVITE_EMAIL_INVALID"),
                                   QStringLiteral("A valid email is required."));
    QJsonObject invitation = body;
    invitation.insert(QStringLiteral("id"), newId());
    invitation.insert(QStringLiteral("document_id"), documentId);
    invitation.insert(QStringLiteral("email"), email);
    invitation.insert(QStringLiteral("status"), QStringLiteral("PENDING"));
    invitation.insert(QStringLiteral("reminder_count"), 0);
    invitation.insert(QStringLiteral("created_at"), nowText());
    const QString id = invitation.value(QLatin1String("id")).toString();
    m_invitations.insert(id, invitation);
    m_invitationOrder.append(id);
    return HttpResponse::json(201,
                              QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("invitation"), invitation}});
}

// Edits the stored invitation in place through the map iterator. Cancel applies in any status,
// even to an invitation already cancelled, and rewrites cancelled_at. Remind is refused with 409
// unless the status is PENDING; otherwise it adds one to reminder_count.
HttpResponse StandinServer::changeInvitation(const QString &invitationId, const QString &change)
{
    auto found = m_invitations.find(invitationId);
    if (found == m_invitations.end())
        return HttpResponse::error(404, QStringLiteral("SIGN_INVITE_NOT_FOUND"), QStringLiteral("No such invitation."));
    QJsonObject &invitation = found.value();
    const bool pending = invitation.value(QLatin1String("status")).toString() == QLatin1String("PENDING");
    if (change == QLatin1String("cancel")) {
        invitation.insert(QStringLiteral("status"), QStringLiteral("CANCELLED"));
        invitation.insert(QStringLiteral("cancelled_at"), nowText());
    } else {
        if (!pending)
            return HttpResponse::error(409, QStringLiteral("SIGN_INVITE_NOT_PENDING"),
                                       QStringLiteral("The invitation is closed."));
        invitation.insert(QStringLiteral("reminder_count"),
                          invitation.value(QLatin1String("reminder_count")).toInt() + 1);
        invitation.insert(QStringLiteral("last_reminded_at"), nowText());
    }
    return HttpResponse::json(200,
                              QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("invitation"), invitation}});
}

// Accepted only for an existing, unpurged version that belongs to the named document and whose
// sha256 matches; the sent hash is lowercased before comparison. An unknown version or the wrong
// document gives 404, and a hash mismatch gives 409. On success the body is recorded with the
// caller's device id.
HttpResponse StandinServer::acknowledgeDelivery(const HttpRequest &request, const Caller &caller)
{
    QJsonObject body;
    if (!parseBody(request, &body))
        return badJson();
    const QString versionId = body.value(QLatin1String("version_id")).toString();
    const QString documentId = body.value(QLatin1String("document_id")).toString();
    const auto version = m_versions.constFind(versionId);
    if (version == m_versions.constEnd() || version->purged || version->documentId != documentId) {
        return HttpResponse::error(404, QStringLiteral("SIGN_DOCUMENT_VERSION_NOT_FOUND"),
                                   QStringLiteral("No such document version."));
    }
    if (body.value(QLatin1String("sha256")).toString().toLower() != version->sha256) {
        return HttpResponse::error(409, QStringLiteral("SIGN_DELIVERY_HASH_MISMATCH"),
                                   QStringLiteral("The delivered file does not match the version."));
    }
    body.insert(QStringLiteral("device_id"), caller.deviceId);
    body.insert(QStringLiteral("received_at"), nowText());
    m_acknowledgements.append(body);
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("acknowledged"), true}});
}
