#include "bridge/webview2widget.h"

#include "documents/artifactrevealregistry.h"
#include "bridge/bridgechannelendpoint.h"
#include "bridge/bridgewebpage.h"
#include "bridge/credentialinterceptor.h"
#include "bridge/desktopbridge.h"
#include "bridge/previewschemehandler.h"
#include "bridge/webenginesandbox.h"

#include "preview/previewfiles.h"
#include "base/programexit.h"

#include "state/appstate.h"
#include "state/signurlpolicy.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeData>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

namespace {

const QLatin1String kProfileName("OrvaneSignWebView2");
const QLatin1String kEndpointName("orvaneBridgeEndpoint");

QString resourceText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

WebView2Widget::WebView2Widget(const SignUrlPolicy *policy, const AppState *appState, DesktopBridge *bridge,
                               QWidget *parent)
    : QWidget(parent), m_policy(policy), m_appState(appState), m_bridge(bridge)
{
    setAcceptDrops(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (m_bridge)
        m_bridge->setScriptExecutor([this](const QString &script) { executeScript(script, ScriptCallback()); });
    QTimer::singleShot(0, this, &WebView2Widget::initialize);
}

WebView2Widget::~WebView2Widget()
{
    if (m_bridge)
        m_bridge->setScriptExecutor(DesktopBridge::ScriptExecutor());
    ArtifactRevealRegistry::cancelAll();
    // Bridge calls still running on workers finish before the browser they answer goes away;
    // when the program quits they have been told to give up, and the wait ends with the quit's
    // deadline (a call stuck past it is left to the end of the process). Their completion never
    // runs now, so their reveal ids are given back here.
    for (QFutureWatcher<QVariantMap> *watcher : std::as_const(m_activeWatchers)) {
        ProgramExit::waitForRun(*watcher);
        const QString operationId = watcher->property(kRevealOperationProperty).toString();
        if (!operationId.isEmpty())
            ArtifactRevealRegistry::unregisterOperation(operationId);
    }
    closeBrowser();
}

void WebView2Widget::closeBrowser()
{
    m_ready = false;
    // No request may reach the interceptor once teardown starts; the view and the page go
    // before the profile they use.
    if (m_profile)
        m_profile->setUrlRequestInterceptor(nullptr);
    delete m_view;
    m_view = nullptr;
    delete m_page;
    m_page = nullptr;
    delete m_channel;
    m_channel = nullptr;
    m_endpoint = nullptr;
    delete m_profile;
    m_profile = nullptr;
    delete m_interceptor;
    m_interceptor = nullptr;
}

QString WebView2Widget::webViewUserDataFolder() { return AppState::appStateDirectory() + QLatin1String("/WebView2"); }

QWebEnginePage *WebView2Widget::page() const { return m_page; }

void WebView2Widget::failInitialization(StartFailure failure)
{
    m_startFailure = failure;
    if (failure == StartFailure::EngineRefused)
        emit engineUnavailable();
    else
        emit navigationCompleted(false);
}

void WebView2Widget::initialize()
{
    if (m_ready || m_startFailure != StartFailure::None || m_profile)
        return;
    // Creating the profile would end the whole process when the engine refuses to start.
    if (WebEngineSandbox::refusesToStart(QCoreApplication::arguments())) {
        failInitialization(StartFailure::EngineRefused);
        return;
    }
    const QString storageFolder = webViewUserDataFolder();
    if (!QDir().mkpath(storageFolder)) {
        failInitialization(StartFailure::NoStorage);
        return;
    }
    createProfile(storageFolder);
    createPage();
    injectScripts();
    connectMessageChannel();
    connect(m_page, &BridgeWebPage::blockedNavigation, this, &WebView2Widget::blockedNavigation);
    m_interceptor = new CredentialInterceptor(m_policy, m_appState, this);
    m_profile->setUrlRequestInterceptor(m_interceptor);
    connect(m_page, &QWebEnginePage::loadingChanged, this, &WebView2Widget::onLoadingChanged);
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this, [this] {
        m_renderProcessGone = true;
        emit renderProcessEnded();
    });

    m_view = new QWebEngineView(this);
    m_view->setPage(m_page);
    m_view->setAcceptDrops(true);
    watchDropsOn(m_view);
    layout()->addWidget(m_view);

    m_ready = true;
    if (m_pendingUrl.isValid()) {
        const QUrl url = m_pendingUrl;
        m_pendingUrl = QUrl();
        navigateTo(url);
    }
}

QWebEngineScript WebView2Widget::documentScript(const QString &name, const QString &source)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    return script;
}

bool WebView2Widget::navigationSucceeded(const QWebEngineLoadingInfo &info)
{
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus)
        return true;
    // A server error status still delivers the server's own page: it counts as loaded, and
    // the window tells a server error page from the application by its text. Client errors
    // (4xx) and network failures are failed loads.
    return info.status() == QWebEngineLoadingInfo::LoadFailedStatus
        && info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain && info.errorCode() >= 500;
}

void WebView2Widget::onLoadingChanged(const QWebEngineLoadingInfo &info)
{
    // A load that a newer navigation replaced (or that was stopped) is no failure: the newer
    // one reports for itself. Nor is the load an ended render process was running: that end
    // was reported, and a failed load would replace its explanation with a network one.
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
        m_renderProcessGone = false;
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus
        || info.status() == QWebEngineLoadingInfo::LoadStoppedStatus)
        return;
    const bool succeeded = navigationSucceeded(info);
    if (!succeeded && m_renderProcessGone)
        return;
    emit navigationCompleted(succeeded);
}

void WebView2Widget::createProfile(const QString &storageFolder)
{
    m_profile = new QWebEngineProfile(kProfileName, this);
    m_profile->setPersistentStoragePath(storageFolder);
    m_profile->setCachePath(storageFolder + QLatin1String("/Cache"));
    // The previews folder behind the preview host (skipped when the folder cannot be made).
    const QString previews = PreviewFiles::previewsFolder();
    if (m_appState && QDir().mkpath(previews)) {
        m_profile->installUrlSchemeHandler(PreviewSchemeHandler::kScheme,
                                           new PreviewSchemeHandler(m_policy, previews, m_profile));
    }
}

void WebView2Widget::createPage()
{
    m_page = new BridgeWebPage(m_profile, m_policy, m_appState, this);
}

void WebView2Widget::injectScripts()
{
    // The shim gives every document window.chrome.webview over the web channel; the bridge
    // script after it runs as written. Without a bridge an empty script takes its place.
    const QString shim = resourceText(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + QLatin1Char('\n')
        + resourceText(QStringLiteral(":/orvane/bridge/webviewshim.js"));
    m_page->scripts().insert(documentScript(QStringLiteral("orvane-webview-shim"), shim));
    m_page->scripts().insert(
        documentScript(QStringLiteral("orvane-bridge"), m_bridge ? m_bridge->bridgeScript() : QString()));
}

void WebView2Widget::connectMessageChannel()
{
    m_channel = new QWebChannel(this);
    m_endpoint = new BridgeChannelEndpoint(m_channel);
    m_endpoint->setReceiver([this](const QString &json) { return handleWebMessage(json); });
    m_channel->registerObject(kEndpointName, m_endpoint);
    m_page->setWebChannel(m_channel, QWebEngineScript::MainWorld);
}

void WebView2Widget::navigateTo(const QUrl &url)
{
    if (!m_ready || !m_page) {
        m_pendingUrl = url;
        return;
    }
    // Addresses the policy refuses never reach the engine: javascript: would run in the current
    // document without any navigation to refuse.
    if (!m_policy || !m_policy->isAllowedAppUrl(url)) {
        emit blockedNavigation(url);
        return;
    }
    m_page->load(url);
}

QString WebView2Widget::scriptResultJson(const QVariant &value)
{
    const QByteArray wrapped = QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

void WebView2Widget::executeScript(const QString &script, ScriptCallback callback)
{
    if (!m_page) {
        if (callback)
            callback(QString());
        return;
    }
    m_page->runJavaScript(script, QWebEngineScript::MainWorld, [callback](const QVariant &value) {
        if (callback)
            callback(scriptResultJson(value));
    });
}

void WebView2Widget::readPageText(ScriptCallback callback)
{
    executeScript(QStringLiteral("JSON.stringify(document.body ? document.body.innerText : '')"), std::move(callback));
}

void WebView2Widget::dragEnterEvent(QDragEnterEvent *event)
{
    if (acceptsDrag(event))
        event->acceptProposedAction();
    else
        QWidget::dragEnterEvent(event);
}

void WebView2Widget::dragMoveEvent(QDragMoveEvent *event)
{
    if (acceptsDrag(event))
        event->acceptProposedAction();
    else
        QWidget::dragMoveEvent(event);
}

void WebView2Widget::dropEvent(QDropEvent *event)
{
    if (!takeLocalFileDrop(event))
        QWidget::dropEvent(event);
}

bool WebView2Widget::acceptsDrag(QDropEvent *event) const
{
    return event->mimeData() && event->mimeData()->hasUrls();
}

bool WebView2Widget::takeLocalFileDrop(QDropEvent *event)
{
    QList<QString> paths;
    if (event->mimeData()) {
        for (const QUrl &url : event->mimeData()->urls()) {
            if (url.isLocalFile())
                paths.append(url.toLocalFile());
        }
    }
    if (paths.isEmpty())
        return false;
    event->acceptProposedAction();
    emit localFilesDropped(paths);
    return true;
}

void WebView2Widget::watchDropsOn(QObject *object)
{
    object->installEventFilter(this);
    for (QObject *child : object->children())
        watchDropsOn(child);
}

bool WebView2Widget::eventFilter(QObject *watched, QEvent *event)
{
    // The browser's own widgets sit on top of this one; their drag events are judged here so
    // that dropped files reach the desktop and never the page.
    switch (event->type()) {
    case QEvent::ChildAdded:
        watchDropsOn(static_cast<QChildEvent *>(event)->child());
        break;
    case QEvent::DragEnter:
    case QEvent::DragMove:
        if (acceptsDrag(static_cast<QDropEvent *>(event))) {
            static_cast<QDropEvent *>(event)->acceptProposedAction();
            return true;
        }
        break;
    case QEvent::Drop:
        if (takeLocalFileDrop(static_cast<QDropEvent *>(event)))
            return true;
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}
