// The page's bridge messages: parsing, dispatch and the replies back into the page.
#include "webview2widget.h"

#include "bridgechannelendpoint.h"
#include "bridgewebpage.h"
#include "desktopbridge.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

QVariant argumentValue(const QJsonValue &value)
{
    if (value.isObject())
        return value.toObject().toVariantMap();
    if (value.isArray())
        return value.toArray().toVariantList();
    return value.toVariant();
}

}  // namespace

std::optional<WebView2Widget::BridgeRequest> WebView2Widget::parseBridgeMessage(const QString &json)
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
    if (args.isArray()) {
        for (const QJsonValue &arg : args.toArray())
            request.args.append(argumentValue(arg));
    }
    request.method = message.value(QLatin1String("method")).toString();
    return request;
}

QString WebView2Widget::handleWebMessage(const QString &json)
{
    if (!m_bridge || !m_page)
        return QString();
    // A method may spin a nested event loop (a file dialog) in which further messages arrive;
    // each call collects its own replies.
    const bool outerCollecting = m_collectingReplies;
    QStringList outerReplies;
    outerReplies.swap(m_collectedReplies);
    m_collectingReplies = true;
    // The sender is judged by the address the browser shows for the page, never by what the
    // message says about itself.
    handleBridgeMessage(json, m_page->url().toString(QUrl::FullyEncoded));
    QStringList replies;
    replies.swap(m_collectedReplies);
    m_collectedReplies.swap(outerReplies);
    m_collectingReplies = outerCollecting;
    if (replies.isEmpty())
        return QString();
    return QLatin1Char('[') + replies.join(QLatin1Char(',')) + QLatin1Char(']');
}

void WebView2Widget::handleBridgeMessage(const QString &json, const QString &sourceUrl)
{
    const std::optional<BridgeRequest> request = parseBridgeMessage(json);
    if (!request)
        return;
    dispatchBridgeInvoke(request->id, request->method, request->args, sourceUrl);
}

void WebView2Widget::dispatchBridgeInvoke(const QString &id, const QString &method, const QList<QVariant> &args,
                                          const QString &sourceUrl)
{
    if (!m_bridge)
        return;
    postBridgeResult(id, m_bridge->invoke(method, args, sourceUrl));
}

void WebView2Widget::postBridgeResult(const QString &id, const QVariantMap &result)
{
    if (!m_page || !m_endpoint)
        return;
    const QJsonObject reply{{QStringLiteral("orvaneSignBridgeResult"), true},
                            {QStringLiteral("id"), id},
                            {QStringLiteral("result"), QJsonObject::fromVariantMap(result)}};
    const QString text = QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
    if (m_collectingReplies)
        m_collectedReplies.append(text);
    else
        emit m_endpoint->hostMessage(text);
}
