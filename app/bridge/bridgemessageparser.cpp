/*
 * Turns a page message's raw text into a BridgeRequest, or into nothing. It also reads the request
 * id out of a message's first 512 characters with a pattern, without parsing the message.
 */
#include "bridge/bridgemessageparser.h"

#include <QRegularExpression>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

// Objects and arrays become variant maps and lists, so methods see plain variants rather than JSON
// types.
QVariant argumentValue(const QJsonValue &value)
{
    if (value.isObject())
        return value.toObject().toVariantMap();
    if (value.isArray())
        return value.toArray().toVariantList();
    return value.toVariant();
}

} // namespace

std::optional<BridgeRequest> parseBridgeRequest(const QString &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject message = document.object();
    if (!message.value(QLatin1String("orvaneSignBridge")).toBool())
        return std::nullopt;
    BridgeRequest request;
    request.id = message.value(QLatin1String("id")).toString();
    if (request.id.isEmpty())
        return std::nullopt;
    const QJsonValue args = message.value(QLatin1String("args"));
    // An args value that is not an array leaves the list empty rather than refusing the message;
    // the method may likewise be empty.
    if (args.isArray()) {
        for (const QJsonValue &arg : args.toArray())
            request.args.append(argumentValue(arg));
    }
    request.method = message.value(QLatin1String("method")).toString();
    return request;
}

QString bridgeRequestIdFromPrefix(const QString &json)
{
    // Example: a message starting {"id":"r-17","method":... yields "r-17"; an id with other
    // characters or longer than 128 gives empty.
    static const QRegularExpression idMember(QStringLiteral("\"id\"\\s*:\\s*\"([A-Za-z0-9_.:-]{1,128})\""));
    const QRegularExpressionMatch match = idMember.match(QStringView(json).left(512));
    return match.hasMatch() ? match.captured(1) : QString();
}
