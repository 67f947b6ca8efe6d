// The page's bridge messages: parsing, dispatch and the replies back into the page.
#include "bridge/webview2widget.h"

#include "bridge/bridgechannelendpoint.h"
#include "bridge/bridgeworkerpools.h"
#include "bridge/bridgewebpage.h"
#include "documents/artifactrevealregistry.h"
#include "bridge/desktopbridge.h"

#include "state/signurlpolicy.h"

#include <QThreadPool>
#include <QWebEngineView>
#include <QtConcurrent/QtConcurrentRun>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

// A result as JSON. QJsonObject::fromVariantMap takes every value through CBOR and copies it
// whole: for a store's listing of thousands of documents that took longer than the listing.
// A value that already is JSON is taken as it is; the others are converted as before.
QJsonObject resultJson(const QVariantMap &result)
{
    QJsonObject json;
    QVariantMap others;
    for (auto it = result.cbegin(); it != result.cend(); ++it) {
        const int type = it.value().metaType().id();
        if (type == QMetaType::QJsonObject || type == QMetaType::QJsonArray || type == QMetaType::QJsonValue)
            json.insert(it.key(), QJsonValue::fromVariant(it.value()));
        else
            others.insert(it.key(), it.value());
    }
    const QJsonObject converted = QJsonObject::fromVariantMap(others);
    for (auto it = converted.constBegin(); it != converted.constEnd(); ++it)
        json.insert(it.key(), it.value());
    return json;
}

}  // namespace

std::optional<WebView2Widget::BridgeRequest> WebView2Widget::parseBridgeMessage(const QString &json)
{
    return parseBridgeRequest(json);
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
    // Size and sender are judged before any parsing: a huge message or a foreign page costs
    // nothing but this check.
    const bool tooLarge = json.size() > kMaxBridgeMessageChars;
    if (tooLarge || !m_policy || !m_policy->isSameOriginAppUrl(sourceUrl)) {
        const QString id = bridgeRequestIdFromPrefix(json);
        if (id.isEmpty())
            return;
        postBridgeResult(id, tooLarge ? DesktopBridge::errorResult(QStringLiteral("ORVANE_SIGN_BRIDGE_MESSAGE_TOO_LARGE"),
                                                                   QStringLiteral("Bridge message exceeds 16 MiB."))
                                      : DesktopBridge::errorResult(QStringLiteral("ERR_ORVANE_ORIGIN_FORBIDDEN"),
                                                                   QStringLiteral("Orvane Sign bridge rejected this origin.")));
        return;
    }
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
    if (method == QLatin1String("sign:pickFiles")) {
        startFilePick(id, sourceUrl);
        return;
    }
    if (!DesktopBridge::isWorkerMethod(method)) {
        postBridgeResult(id, m_bridge->invoke(method, args, sourceUrl));
        return;
    }
    QString operationId;
    if (method == QLatin1String("sign:ensureLocalArtifactAndReveal")) {
        // The reveal is cancellable from its start, so its id is taken before the worker runs.
        operationId = args.value(0).toMap().value(QStringLiteral("operationId")).toString();
        if (!ArtifactRevealRegistry::registerOperation(operationId)) {
            postBridgeResult(id, DesktopBridge::errorResult(
                                     QStringLiteral("ORVANE_SIGN_ARTIFACT_REVEAL_OPERATION_INVALID"),
                                     QStringLiteral("Artifact reveal operation id is invalid or already active.")));
            return;
        }
    }
    startWorkerCall(id, method, args, sourceUrl, operationId);
}

void WebView2Widget::startFilePick(const QString &id, const QString &sourceUrl)
{
    const QString method = QStringLiteral("sign:pickFiles");
    DesktopBridge::FilePick pick = m_bridge->pickFilesForImport(sourceUrl);
    if (!pick.refusal.isEmpty() || pick.paths.isEmpty()) {
        postBridgeResult(id, pick.refusal.isEmpty() ? DesktopBridge::okResult(QVariantList()) : pick.refusal);
        return;
    }
    const DesktopBridge::CloneSetup setup = m_bridge->cloneSetup();
    runWorkerCall(id, method, {}, QString(), [setup, pick]() mutable {
        QVariantMap result = DesktopBridge::importPickedFiles(setup, pick.paths);
        pick.turn.reset();   // the next exclusive call may start as soon as the import has ended
        return result;
    });
}

void WebView2Widget::startWorkerCall(const QString &id, const QString &method, const QList<QVariant> &args,
                                     const QString &sourceUrl, const QString &operationId)
{
    // The worker gets copies only: the clone is built from this snapshot on its own thread.
    const DesktopBridge::CloneSetup setup = m_bridge->cloneSetup();
    runWorkerCall(id, method, args, operationId, [setup, method, args, sourceUrl] {
        try {
            return DesktopBridge::invokeOnClone(setup, method, args, sourceUrl);
        } catch (const std::exception &error) {
            return DesktopBridge::errorFrom(error);
        }
    });
}

void WebView2Widget::runWorkerCall(const QString &id, const QString &method, const QList<QVariant> &args,
                                   const QString &operationId, std::function<QVariantMap()> job)
{
    auto *watcher = new QFutureWatcher<QVariantMap>(this);
    m_activeWatchers.append(watcher);
    if (!operationId.isEmpty())
        watcher->setProperty(kRevealOperationProperty, operationId);
    QPointer<WebView2Widget> self(this);
    connect(watcher, &QFutureWatcher<QVariantMap>::finished, watcher, [self, watcher, id, method, args, operationId] {
        if (!self) {
            watcher->deleteLater();
            return;
        }
        self->completeWorkerCall(watcher, id, method, args, operationId);
    });
    watcher->setFuture(QtConcurrent::run(BridgeWorkerPools::poolFor(method), std::move(job)));
}

void WebView2Widget::completeWorkerCall(QFutureWatcher<QVariantMap> *watcher, const QString &id, const QString &method,
                                        const QList<QVariant> &args, const QString &operationId)
{
    const QVariantMap result = watcher->result();
    m_activeWatchers.removeOne(watcher);
    const bool ok = result.value(QStringLiteral("ok")).toBool();
    // Read only where a method needs it: a reconcile's value is a whole summary.
    auto valueFlag = [&result](const char *key) {
        return result.value(QStringLiteral("value")).toMap().value(QLatin1String(key)).toBool();
    };
    QVariantMap answer = result;
    // The worker prepared the file; windows and other programs are started here.
    if (method == QLatin1String("sign:showNativePreview") && ok && m_bridge && valueFlag("preparedNativePreview"))
        answer = m_bridge->completeNativePreview(result, inWindowCoordinates(args), ownerWindowHandle());
    if (method == QLatin1String("sign:openServerDocument") && ok && m_bridge && valueFlag("preparedDefaultOpen"))
        answer = m_bridge->completeDefaultOpen(result);
    if (method == QLatin1String("sign:reconcileLocalRoot") && ok && m_bridge)
        m_bridge->postReconcileEvents(result.value(QStringLiteral("value")).toJsonObject(), QStringLiteral("reconcile"));
    if (method == QLatin1String("sign:ensureLocalArtifactAndReveal")) {
        // The file is shown on this thread; whatever happens, the operation id is given back.
        if (ok && m_bridge)
            answer = m_bridge->completeArtifactReveal(result);
        ArtifactRevealRegistry::unregisterOperation(operationId);
    }
    postBridgeResult(id, answer);
    watcher->deleteLater();
}

quintptr WebView2Widget::ownerWindowHandle() const
{
    // The page's coordinates are turned into those of the window it lies in, so that window
    // owns the preview, whichever window of the application is active.
    const QWidget *top = window();
    if (top && top->windowHandle())
        return quintptr(top->winId());
    return DesktopBridge::ownerWindowHandle(this);
}

QList<QVariant> WebView2Widget::inWindowCoordinates(QList<QVariant> args) const
{
    // The page measures from the corner of the browser area; the preview window embeds into
    // the top-level window, whose corner may lie elsewhere.
    QVariantMap request = args.value(0).toMap();
    QVariantMap bounds = request.value(QStringLiteral("bounds")).toMap();
    if (args.isEmpty() || request.value(QStringLiteral("coordinateSpace")).toString() != QLatin1String("client")
        || bounds.isEmpty() || !m_view)
        return args;
    const QPoint corner = m_view->mapTo(m_view->window(), QPoint(0, 0));
    bounds.insert(QStringLiteral("x"), bounds.value(QStringLiteral("x")).toDouble() + corner.x());
    bounds.insert(QStringLiteral("y"), bounds.value(QStringLiteral("y")).toDouble() + corner.y());
    request.insert(QStringLiteral("bounds"), bounds);
    args[0] = request;
    return args;
}

void WebView2Widget::postBridgeResult(const QString &id, const QVariantMap &result)
{
    if (!m_page || !m_endpoint)
        return;
    const QJsonObject reply{{QStringLiteral("orvaneSignBridgeResult"), true},
                            {QStringLiteral("id"), id},
                            {QStringLiteral("result"), resultJson(result)}};
    const QString text = QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
    if (m_collectingReplies)
        m_collectedReplies.append(text);
    else
        emit m_endpoint->hostMessage(text);
}
