#pragma once

#include "bridge/bridgemessageparser.h"

#include <QFutureWatcher>
#include <QList>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <QWebEngineScript>
#include <QWidget>

#include <functional>
#include <optional>

class AppState;
class BridgeChannelEndpoint;
class BridgeWebPage;
class CredentialInterceptor;
class DesktopBridge;
class QWebChannel;
class QWebEnginePage;
class QWebEngineLoadingInfo;
class QWebEngineProfile;
class QWebEngineView;
class SignUrlPolicy;

// Hosts the service's web application in the embedded browser: its own profile and storage,
// the navigation policy, the device credentials on the service's requests, the injected bridge
// script, the bridge messages of the page and the replies and events back into it, and files
// dropped onto the browser area.
class WebView2Widget : public QWidget
{
    Q_OBJECT
public:
    using ScriptCallback = std::function<void(const QString &result)>;

    using BridgeRequest = ::BridgeRequest;

    WebView2Widget(const SignUrlPolicy *policy, const AppState *appState, DesktopBridge *bridge,
                   QWidget *parent = nullptr);
    ~WebView2Widget() override;

    void initialize();
    void navigateTo(const QUrl &url);
    // Runs the script in the top document; the callback gets the result as JSON text ("null"
    // for undefined), or an empty text at once when there is no browser.
    void executeScript(const QString &script, ScriptCallback callback);
    void readPageText(ScriptCallback callback);
    void dispatchBridgeInvoke(const QString &id, const QString &method, const QList<QVariant> &args,
                              const QString &sourceUrl);
    void postBridgeResult(const QString &id, const QVariantMap &result);
    // Worker calls whose answer has not been posted yet.
    int activeWorkerCount() const { return m_activeWatchers.size(); }

    bool isReady() const { return m_ready; }
    // Why the browser never started: reported once (navigationCompleted(false), or
    // engineUnavailable), then kept for good; later navigations only replace the pending URL.
    enum class StartFailure { None, NoStorage, EngineRefused };
    StartFailure startFailure() const { return m_startFailure; }
    QWebEnginePage *page() const;
    QUrl pendingUrl() const { return m_pendingUrl; }

    static QString webViewUserDataFolder();
    // The bridge message parser: nothing for anything but a well-formed request with an id.
    static std::optional<BridgeRequest> parseBridgeMessage(const QString &json);
    static QString scriptResultJson(const QVariant &value);
    // Whether a finished main-frame load counts as a completed navigation.
    static bool navigationSucceeded(const QWebEngineLoadingInfo &info);
    // A script the page runs at document creation, in the main world, in every frame: how the
    // web view shim and the bridge script are injected.
    static QWebEngineScript documentScript(const QString &name, const QString &source);

    // Watcher property naming the reveal operation its call registered.
    static constexpr const char *kRevealOperationProperty = "orvaneRevealOperationId";

signals:
    void navigationCompleted(bool success);
    // The engine cannot start in this process (see WebEngineSandbox); no browser exists.
    void engineUnavailable();
    // The page's render process ended (crashed, was killed or ran out of memory); the next
    // navigation starts a new one.
    void renderProcessEnded();
    void blockedNavigation(const QUrl &url);
    void localFilesDropped(const QList<QString> &paths);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void failInitialization(StartFailure failure);
    void onLoadingChanged(const QWebEngineLoadingInfo &info);
    void createProfile(const QString &storageFolder);
    void createPage();
    void injectScripts();
    void connectMessageChannel();
    QString handleWebMessage(const QString &json);
    void handleBridgeMessage(const QString &json, const QString &sourceUrl);
    void watchDropsOn(QObject *object);
    bool acceptsDrag(QDropEvent *event) const;
    bool takeLocalFileDrop(QDropEvent *event);
    void closeBrowser();
    void startWorkerCall(const QString &id, const QString &method, const QList<QVariant> &args,
                         const QString &sourceUrl, const QString &operationId);
    // The chooser here, the import on a worker (DesktopBridge::pickFilesForImport).
    void startFilePick(const QString &id, const QString &sourceUrl);
    // Runs `job` on the method's pool and answers with its envelope on this thread.
    void runWorkerCall(const QString &id, const QString &method, const QList<QVariant> &args,
                       const QString &operationId, std::function<QVariantMap()> job);
    // The call's arguments with a page rectangle in client coordinates moved to the
    // coordinates of the top-level window.
    QList<QVariant> inWindowCoordinates(QList<QVariant> args) const;
    // The handle of the window the page lies in: the owner of the native preview.
    quintptr ownerWindowHandle() const;
    void completeWorkerCall(QFutureWatcher<QVariantMap> *watcher, const QString &id, const QString &method,
                            const QList<QVariant> &args, const QString &operationId);

    const SignUrlPolicy *m_policy = nullptr;
    const AppState *m_appState = nullptr;
    QPointer<DesktopBridge> m_bridge;
    QUrl m_pendingUrl;
    QList<QFutureWatcher<QVariantMap> *> m_activeWatchers;

    QWebEngineProfile *m_profile = nullptr;
    CredentialInterceptor *m_interceptor = nullptr;
    BridgeWebPage *m_page = nullptr;
    QWebChannel *m_channel = nullptr;
    QPointer<BridgeChannelEndpoint> m_endpoint;
    QWebEngineView *m_view = nullptr;
    bool m_ready = false;
    StartFailure m_startFailure = StartFailure::None;
    // The page's render process ended and no navigation started since: the load it was
    // running fails as a consequence, which is not reported as a failed load of its own.
    bool m_renderProcessGone = false;
    // Replies given while a page message is being handled, returned with that call.
    bool m_collectingReplies = false;
    QStringList m_collectedReplies;
};
