#pragma once

#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <functional>

class AppState;
class DesktopBridge;
class RuntimeBridge;
class LocalRootWatch;
class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class QStackedWidget;
class SignUrlPolicy;
class SigningTokenScanner;
class UpdateManager;
class WebView2Widget;

// The application's only top-level window. It owns the long-lived objects of the desktop side
// (state, URL policy, bridge, updater, a network manager for activation and heartbeat) and shows one of
// four pages: activation, loading, the web workspace, or an error. It reacts to the embedded
// browser, keeps the local folder reconciled while the workspace shows, and offers the slots
// the tray menu calls. Closing it only hides it.
//
// The implementation spans signappwindow.cpp (construction, tray slots, links),
// signappwindow_pages.cpp (style and pages), signappwindow_activation.cpp (activation,
// heartbeat, window requests) and signappwindow_workspace.cpp (workspace, browser signals,
// drops, reconcile, signing-token notice).
class SignAppWindow : public QMainWindow
{
    Q_OBJECT
public:
    enum class Page { Activation, Loading, Workspace, Error };
    using JsonCallback = std::function<void(const QJsonObject &response, const QString &error)>;

    explicit SignAppWindow(QWidget *parent = nullptr);
    ~SignAppWindow() override;

    AppState *appState() const { return m_appState; }
    SignUrlPolicy *urlPolicy() const { return m_policy; }
    DesktopBridge *desktopBridge() const { return m_bridge; }
    UpdateManager *updateManager() const { return m_updateManager; }
    WebView2Widget *workspace() const { return m_workspace; }
    LocalRootWatch *localRootWatch() const { return m_localRootWatch; }
    Page currentPage() const;
    bool isActivationRunning() const { return m_activationRunning; }

    void startActivation();
    QJsonObject buildActivationRequest(const QString &code, const QString &folderText) const;
    // POSTs compact JSON with the window's headers and calls `done` once on the GUI thread
    // with the answer object, or with an empty object and the error text.
    void postWindowJson(const QUrl &url, const QJsonObject &body, bool authenticate, int timeoutMs,
                        JsonCallback done);
    void sendHeartbeat();
    void showWorkspace();
    // The status object with the runtime info and the folder-watch health, as shown by
    // showDiagnostics.
    QJsonObject diagnostics() const;

    // Tests shorten the request time limit; the program uses 30 s.
    void setRequestTimeout(int ms) { m_requestTimeoutMs = ms; }
    // The card scan behind the signing-token notice; tests may shorten its 4000 ms period.
    SigningTokenScanner *tokenScanner() const { return m_tokenScanner; }
    QTimer *tokenNoticeTimer() { return &m_tokenNoticeTimer; }

signals:
    void requestTrayNotification(const QString &title, const QString &message);
    // An activation attempt ended; `activated` tells whether the workspace opened.
    void activationFinished(bool activated);

public slots:
    void showFromTray();
    void showActivationWizard();
    void showDiagnostics();
    void clearStoredPins();
    void openStoredPinFolder();
    void reloadWorkspace();
    void checkForUpdates();
    void handleProtocolUrl(const QString &link);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // pages (signappwindow_pages.cpp)
    static QString styleSheetText();
    QWidget *buildActivationPage();
    QWidget *buildLoadingPage();
    QWidget *buildWorkspacePage();
    QWidget *buildErrorPage();
    void showPage(Page page);
    void showActivationPage();
    void showActivationStatus(const QString &text);
    void describeActivationState(const QString &text);
    void focusCodeFieldForRetry();
    void showErrorPage(const QString &title, const QString &text);
    void chooseLocalFolder();

    // activation and heartbeat (signappwindow_activation.cpp)
    QNetworkReply *sendWindowJson(const QUrl &url, const QJsonObject &body, bool authenticate, QString *error);
    void setActivationRunning(bool running);
    void finishActivation(const QJsonObject &response, const QString &error, const QString &folderText);
    QString serviceUrl(const QString &path) const;
    QJsonObject runtimeInfo() const;

    // workspace (signappwindow_workspace.cpp)
    void ensureWorkspaceWidget();
    void onNavigationCompleted(bool success);
    void onBrowserEngineUnavailable();
    void onRenderProcessEnded();
    void inspectLoadedPage(const QString &pageTextJson);
    void onBlockedNavigation(const QUrl &url);
    void importDroppedFiles(const QList<QString> &paths);
    void onLocalRootReconciled(const QJsonObject &summary);
    void updateTokenNoticeTimer();
    void checkSigningToken();
    void onTokenScanFinished(bool signingTokenPresent);

    AppState *m_appState = nullptr;
    SignUrlPolicy *m_policy = nullptr;
    RuntimeBridge *m_runtimeBridge = nullptr;
    DesktopBridge *m_bridge = nullptr;
    UpdateManager *m_updateManager = nullptr;
    QNetworkAccessManager *m_network = nullptr;
    LocalRootWatch *m_localRootWatch = nullptr;

    QStackedWidget *m_pages = nullptr;
    QLineEdit *m_codeField = nullptr;
    QLineEdit *m_folderField = nullptr;
    QLabel *m_activationStatus = nullptr;
    QPushButton *m_activateButton = nullptr;
    QLabel *m_loadingTitle = nullptr;
    QWidget *m_workspacePage = nullptr;
    WebView2Widget *m_workspace = nullptr;
    QLabel *m_errorTitle = nullptr;
    QLabel *m_errorText = nullptr;
    QPushButton *m_retryButton = nullptr;

    bool m_activationRunning = false;
    int m_requestTimeoutMs = 30000;

    QTimer m_tokenNoticeTimer;
    bool m_tokenNoticeGiven = false;
    SigningTokenScanner *m_tokenScanner = nullptr;
};
