#include "standinserver.h"

#include "httpconnection.h"
#include "sha2digest.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>

namespace {

const QLatin1String kControlPrefix("/__standin/");
const QLatin1String kApiPrefix("/sign/api/v1/");
const QLatin1String kAppPrefix("/sign/app");
// Limit on m_requestLog; once it is reached, each new entry drops the oldest.
constexpr int kMaxLoggedRequests = 5000;

// Four characters picked from the alphabet. Subtracting one from sizeof leaves out the terminating
// NUL, so it can never be picked.
QString randomCodeGroup()
{
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString group;
    for (int i = 0; i < 4; ++i)
        group += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof(alphabet) - 1))]);
    return group;
}

// The query item wins over the header; an empty query value counts as absent.
QString parameter(const HttpRequest &request, const char *queryKey, const QByteArray &headerName)
{
    const QString fromQuery = request.queryValue(QLatin1String(queryKey));
    return fromQuery.isEmpty() ? QString::fromUtf8(request.header(headerName)) : fromQuery;
}

} // namespace

StandinServer::StandinServer(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    // The code is ORV- followed by two random four-character groups joined by a dash.
    m_demoCode = QStringLiteral("ORV-%1-%2").arg(randomCodeGroup(), randomCodeGroup());
    connect(m_server, &QTcpServer::newConnection, this, &StandinServer::acceptConnections);
}

StandinServer::~StandinServer() = default;

// Listens on localhost only. Port 0 lets the system choose a port, which port() then reports.
bool StandinServer::listen(quint16 port)
{
    return m_server->listen(QHostAddress::LocalHost, port);
}

void StandinServer::close()
{
    m_server->close();
}

quint16 StandinServer::port() const
{
    return m_server->serverPort();
}

// Used when a request has no Host header, and for work done outside any request.
QString StandinServer::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

QString StandinServer::errorString() const
{
    return m_server->errorString();
}

// A blank code is ignored and the current one is kept.
void StandinServer::setDemoActivationCode(const QString &code)
{
    if (!code.trimmed().isEmpty())
        m_demoCode = code.trimmed();
}

// Hex SHA-256 of the UTF-8 secret. It serves as both the map key and the saved secret_sha256, so
// plain secrets never reach the device file.
QString StandinServer::secretKey(const QString &secret)
{
    const QByteArray bytes = secret.toUtf8();
    return QString::fromStdString(
        orvane::Sha2Digest::hexOf(orvane::Sha2Algorithm::Sha256, bytes.constData(), std::size_t(bytes.size())));
}

// The path is remembered for saveDevices even when reading fails. A missing file counts as success
// and an unopenable one returns false. Loaded entries are merged into the current map, and content
// that is not a JSON array adds no devices.
bool StandinServer::setDeviceFile(const QString &path)
{
    m_deviceFile = path;
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonArray devices = QJsonDocument::fromJson(file.readAll()).array();
    for (const QJsonValue &value : devices) {
        const QJsonObject device = value.toObject();
        m_devicesBySecret.insert(device.value(QLatin1String("secret_sha256")).toString(),
                                 Device{device.value(QLatin1String("id")).toString(),
                                        device.value(QLatin1String("workspace_id")).toString()});
    }
    return true;
}

// QSaveFile writes to a temporary file and replaces the old one only on commit, so a partial write
// does not replace it. With no file set, devices exist only in memory.
void StandinServer::saveDevices() const
{
    if (m_deviceFile.isEmpty())
        return;
    QJsonArray devices;
    for (auto it = m_devicesBySecret.constBegin(); it != m_devicesBySecret.constEnd(); ++it) {
        devices.append(QJsonObject{{QStringLiteral("secret_sha256"), it.key()},
                                   {QStringLiteral("id"), it.value().id},
                                   {QStringLiteral("workspace_id"), it.value().workspaceId}});
    }
    QSaveFile file(m_deviceFile);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(devices).toJson());
        file.commit();
    }
}

// Every kind listed here is handled in handle or applyFault. wrong_hash passes through applyFault
// unchanged; route also receives the fault, so the update and app handlers can act on it.
QStringList StandinServer::faultKinds()
{
    return {QStringLiteral("no_answer"),          QStringLiteral("close"),    QStringLiteral("slow_drip"),
            QStringLiteral("html_500"),           QStringLiteral("empty"),    QStringLiteral("ok_false"),
            QStringLiteral("error_message_only"), QStringLiteral("no_ok"),    QStringLiteral("ok_only"),
            QStringLiteral("wrong_hash"),         QStringLiteral("redirect"), QStringLiteral("oversize"),
                                            QStringLiteral("truncated")};
}

// Drains all pending connections. Each HttpConnection is parented to the server and passes its
// requests to handle.
void StandinServer::acceptConnections()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection())
        new HttpConnection(
            socket, [this](const HttpRequest &request) { return handle(request); }, this);
}

// Records separately whether each header was present and whether it matched. bearerMatches needs
// the case-sensitive 'Bearer ' prefix and a token whose hash is a known device key.
// deviceIdMatches also needs the device-id header to equal that device's id.
StandinServer::Caller StandinServer::identify(const HttpRequest &request) const
{
    Caller caller;
    const QByteArray authorization = request.header("authorization");
    const QByteArray deviceId = request.header("x-orvane-sign-device-id");
    caller.authorization = request.hasHeader("authorization");
    caller.deviceIdHeader = request.hasHeader("x-orvane-sign-device-id");
    if (authorization.startsWith("Bearer ")) {
        const auto device = m_devicesBySecret.constFind(secretKey(QString::fromUtf8(authorization.mid(7))));
        if (device != m_devicesBySecret.constEnd()) {
            caller.bearerMatches = true;
            caller.deviceId = device->id;
            caller.deviceIdMatches = QString::fromUtf8(deviceId) == device->id;
        }
    }
    return caller;
}

// Only header names are logged, never their values, so tokens stay out of both the log and the
// echo line.
void StandinServer::logRequest(const HttpRequest &request, const Caller &caller, const QString &fault)
{
    if (m_requestLog.size() >= kMaxLoggedRequests)
        m_requestLog.removeFirst();
    QJsonArray headerNames;
    for (const auto &header : request.headers)
        headerNames.append(QString::fromLatin1(header.first));
    // Only whether credentials came and whether they matched: never their values.
    m_requestLog.append(QJsonObject{
        {QStringLiteral("header_names"), headerNames},
        {QStringLiteral("method"), QString::fromLatin1(request.method)},
        {QStringLiteral("path"), request.path},
        {QStringLiteral("query"), request.query.toString(QUrl::FullyDecoded)},
        {QStringLiteral("origin"), requestOrigin(request)},
        {QStringLiteral("user_agent"), QString::fromUtf8(request.header("user-agent"))},
        {QStringLiteral("content_type"), QString::fromUtf8(request.header("content-type"))},
        {QStringLiteral("body_bytes"), double(request.body.size())},
        {QStringLiteral("authorization"), caller.authorization},
        {QStringLiteral("bearer_matches"), caller.bearerMatches},
        {QStringLiteral("device_id"), caller.deviceIdHeader},
        {QStringLiteral("device_id_matches"), caller.deviceIdMatches},
        {QStringLiteral("fault"), fault},
    });
    // Echo mode prints one line per request and flushes it at once. The line shows whether
    // credentials were sent and whether they were accepted.
    if (m_echoRequests) {
        std::printf("%s %s%s%s%s\n", request.method.constData(), qPrintable(request.path),
                    caller.authorization ? (caller.authenticated() ? " [device]" : " [bad credentials]") : "",
                    fault.isEmpty() ? "" : " fault=", qPrintable(fault));
        std::fflush(stdout);
    }
}

QString StandinServer::requestOrigin(const HttpRequest &request) const
{
    const QByteArray host = request.header("host");
    return host.isEmpty() ? origin() : QStringLiteral("http://") + QString::fromLatin1(host);
}

// A fault named in the request, by query item or header, takes precedence and brings its own
// status, redirect target, drip interval and code. Otherwise the first queued fault whose path
// prefix matches is used; an empty prefix matches every path. Its remaining count is then
// decreased, and it is removed once the count reaches zero or below, so a queued fault with
// remaining 2 serves two matching requests. With no match, the returned fault has an empty kind.
StandinServer::Fault StandinServer::faultFor(const HttpRequest &request)
{
    Fault fault;
    fault.kind = parameter(request, "standin_fault", "x-standin-fault");
    if (!fault.kind.isEmpty()) {
        fault.status = parameter(request, "standin_status", "x-standin-status").toInt();
        fault.redirectTo = parameter(request, "standin_redirect", "x-standin-redirect");
        fault.dripMs = parameter(request, "standin_drip_ms", "x-standin-drip-ms").toInt();
        fault.code = parameter(request, "standin_code", "x-standin-code");
        return fault;
    }
    for (int i = 0; i < m_queuedFaults.size(); ++i) {
        Fault &queued = m_queuedFaults[i];
        if (!queued.pathPrefix.isEmpty() && !request.path.startsWith(queued.pathPrefix))
            continue;
        const Fault chosen = queued;
        if (--queued.remaining <= 0)
            m_queuedFaults.removeAt(i);
        return chosen;
    }
    return Fault();
}

HttpResponse StandinServer::handle(const HttpRequest &request)
{
    // Control requests skip identification, fault selection and logging.
    if (request.path.startsWith(kControlPrefix))
        return handleControl(request);
    const Caller caller = identify(request);
    const Fault fault = faultFor(request);
    logRequest(request, caller, fault.kind);
    // These two faults return before routing, so the request changes no server state.
    if (fault.kind == QLatin1String("no_answer")) {
        HttpResponse silent;
        silent.delivery = HttpResponse::Delivery::NoAnswer;
        return silent;
    }
    if (fault.kind == QLatin1String("close")) {
        HttpResponse dropped;
        dropped.delivery = HttpResponse::Delivery::Close;
        return dropped;
    }
    // The request is routed first, so its side effects happen even when the fault then replaces
    // the answer.
    return applyFault(fault, request, route(request, caller, fault));
}

// slow_drip, oversize and truncated keep the normal response and change only how it is delivered.
// The other kinds replace the body, using fault.status when it is positive and the kind's own
// default otherwise. An unrecognised kind answers 400 in place of the normal response.
HttpResponse StandinServer::applyFault(const Fault &fault, const HttpRequest &request, HttpResponse normal) const
{
    const QString &kind = fault.kind;
    if (kind.isEmpty() || kind == QLatin1String("wrong_hash"))
        return normal;
    if (kind == QLatin1String("slow_drip")) {
        normal.delivery = HttpResponse::Delivery::SlowDrip;
        normal.dripIntervalMs = fault.dripMs > 0 ? fault.dripMs : 50;
        return normal;
    }
    if (kind == QLatin1String("oversize")) {
        normal.delivery = HttpResponse::Delivery::Oversize;
        return normal;
    }
    if (kind == QLatin1String("truncated")) {
        normal.delivery = HttpResponse::Delivery::Truncated;
        return normal;
    }
    if (kind == QLatin1String("no_ok")) {
        // A body that is not a JSON object parses as an empty object, and an empty result gets a
        // placeholder field so the reply still has content.
        QJsonObject object = QJsonDocument::fromJson(normal.body).object();
        object.remove(QStringLiteral("ok"));
        if (object.isEmpty())
            object.insert(QStringLiteral("result"), QStringLiteral("accepted"));
        return HttpResponse::json(fault.status > 0 ? fault.status : normal.status, object);
    }
    if (kind == QLatin1String("ok_only"))
        return HttpResponse::json(fault.status > 0 ? fault.status : 200, QJsonObject{{QStringLiteral("ok"), true}});
    if (kind == QLatin1String("html_500")) {
        const QByteArray page = "<!DOCTYPE html>\n<html>\n  <head><title>500 Internal Server Error</title></head>\n"
                                "  <body>\n    <h1>Internal   Server\tError</h1>\n\n"
                                "    <p>The stand-in signing service met an unexpected condition\n"
                                "       and could not finish the request. This page is long on purpose, so that\n"
                                "       a client has to cut it short when it quotes it back to anybody.</p>\n"
                                "  </body>\n</html>\n";
        return HttpResponse::bytes(fault.status > 0 ? fault.status : 500, "text/html; charset=utf-8", page);
    }
    if (kind == QLatin1String("empty"))
        return HttpResponse::bytes(fault.status > 0 ? fault.status : 500, QByteArray(), QByteArray());
    if (kind == QLatin1String("ok_false"))
        return HttpResponse::error(fault.status > 0 ? fault.status : 200,
                                   fault.code.isEmpty() ? QStringLiteral("SIGN_STANDIN_REFUSED") : fault.code,
                                   QStringLiteral("The stand-in refused this request."));
    if (kind == QLatin1String("error_message_only")) {
        return HttpResponse::json(
            fault.status > 0 ? fault.status : 400,
            QJsonObject{{QStringLiteral("ok"), false},
                        {QStringLiteral("error"),
                         QJsonObject{{QStringLiteral("message"), QStringLiteral("Only a message, no code.")}}}});
    }
    // The default target uses localhost on the same port, which the client sees as a different
    // origin from 127.0.0.1.
    if (kind == QLatin1String("redirect")) {
        QString target = fault.redirectTo;
        if (target.isEmpty())
            target = QStringLiteral("http://localhost:%1").arg(port());
        QUrl location(target);
        if (location.path().isEmpty()) {
            // Same path on the other origin, without the fault parameter (so the hop would succeed).
            QUrlQuery query = request.query;
            query.removeAllQueryItems(QStringLiteral("standin_fault"));
            location.setPath(request.path);
            location.setQuery(query);
        }
        HttpResponse moved = HttpResponse::bytes(fault.status > 0 ? fault.status : 302, "text/plain", "Moved\n");
        moved.setHeader("Location", location.toEncoded());
        return moved;
    }
    return HttpResponse::error(400, QStringLiteral("STANDIN_UNKNOWN_FAULT"), QStringLiteral("Unknown fault mode."));
}

// Dispatches on the path: API routes, desktop update downloads, and app pages. App pages match the
// exact app prefix or anything under it, so '/sign/application' does not match. A GET of '/'
// redirects to the documents page, and every other path is a 404.
HttpResponse StandinServer::route(const HttpRequest &request, const Caller &caller, const Fault &fault)
{
    if (request.path.startsWith(kApiPrefix))
        return handleApi(request, request.path.mid(kApiPrefix.size()), caller);
    if (request.path.startsWith(QLatin1String("/downloads/sign/desktop/win/next/stable/")))
        return handleUpdates(request, fault);
    if (request.path == kAppPrefix || request.path.startsWith(kAppPrefix + QLatin1Char('/')))
        return handleApp(request, caller, fault);
    if (request.path == QLatin1String("/") && request.method == "GET") {
        HttpResponse moved = HttpResponse::bytes(302, "text/plain", "Moved\n");
        moved.setHeader("Location", "/sign/app/documents/");
        return moved;
    }
    return HttpResponse::error(404, QStringLiteral("SIGN_NOT_FOUND"), QStringLiteral("No such page."));
}
