/*
 * Builds the main window's objects and its four stacked pages, then picks the activation page or
 * the workspace from the activation state. A LocalRootWatch reconciles in the background only
 * while the workspace page is current, using its own state and store on a worker thread. The tray
 * menu's slots and incoming protocol links all first bring the window forward through
 * showFromTray. Closing the window only hides it.
 */
#include "shell/signappwindow.h"

#include "shell/localrootwatch.h"

#include "bridge/desktopbridge.h"
#include "bridge/webview2widget.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "store/localstore.h"
#include "usb/runtimebridge.h"
#include "usb/signingtokenscanner.h"
#include "update/updatemanager.h"

#include <QCloseEvent>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QStackedWidget>

namespace {

// The background reconcile builds its own state and store on the worker thread.
QJsonObject reconcileOnWorker()
{
    // A fresh AppState and LocalStore on the worker thread mean the reconcile never touches the
    // window's objects from another thread.
    AppState state;
    LocalStore store(&state);
    return store.reconcileForWatcher();
}

}  // namespace

SignAppWindow::SignAppWindow(QWidget *parent) : QMainWindow(parent)
{
    m_appState = new AppState(this);
    m_runtimeBridge = new RuntimeBridge(this);
    m_policy = new SignUrlPolicy(QString(), this);
    // Created after the state, runtime bridge and policy it is given.
    m_bridge = new DesktopBridge(m_appState, m_runtimeBridge, m_policy, this);
    m_updateManager = new UpdateManager(this);
    m_bridge->setUpdateManager(m_updateManager);
    m_network = new QNetworkAccessManager(this);
    // Redirects are followed only when they stay on the same origin.
    m_network->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);

    // The root is read anew on each use. Because the active check is tied to the workspace page,
    // reconciles stop whenever another page shows.
    m_localRootWatch = new LocalRootWatch(
        reconcileOnWorker, [this] { return m_appState->localRoot(); },
        [this] { return currentPage() == Page::Workspace; }, this);
    connect(m_localRootWatch, &LocalRootWatch::reconciled, this, &SignAppWindow::onLocalRootReconciled);

    setWindowTitle(QStringLiteral("Orvane Sign"));
    setMinimumSize(980, 680);
    resize(1240, 820);
    setStyleSheet(styleSheetText());

    m_pages = new QStackedWidget(this);
    // The add order must match Page's values, because currentPage() casts the stack index straight
    // to Page.
    m_pages->addWidget(buildActivationPage());
    m_pages->addWidget(buildLoadingPage());
    m_pages->addWidget(buildWorkspacePage());
    m_pages->addWidget(buildErrorPage());
    setCentralWidget(m_pages);

    m_tokenScanner = new SigningTokenScanner(this);
    connect(m_tokenScanner, &SigningTokenScanner::finished, this, &SignAppWindow::onTokenScanFinished);
    m_tokenNoticeTimer.setInterval(4000);
    connect(&m_tokenNoticeTimer, &QTimer::timeout, this, &SignAppWindow::checkSigningToken);
    // updateTokenNoticeTimer runs on every state change and once right now, to set the 4-second
    // token poll from the current state.
    connect(m_appState, &AppState::changed, this, &SignAppWindow::updateTokenNoticeTimer);
    updateTokenNoticeTimer();

    if (m_appState->isActivated())
        showWorkspace();
    else
        showActivationPage();
}

SignAppWindow::~SignAppWindow()
{
    // The browser closes while the state, the policy and the bridge it uses still exist.
    delete m_workspace;
    m_workspace = nullptr;
}

SignAppWindow::Page SignAppWindow::currentPage() const { return Page(m_pages->currentIndex()); }

void SignAppWindow::closeEvent(QCloseEvent *event)
{
    // Only the tray's exit ends the program.
    event->ignore();
    hide();
}

void SignAppWindow::showFromTray()
{
    showNormal();
    raise();
    activateWindow();
}

void SignAppWindow::showActivationWizard()
{
    showFromTray();
    if (m_appState->isActivated()) {
        QMessageBox::information(this, tr("Orvane Sign"), tr("Šis kompiuteris jau aktyvuotas."));
        return;
    }
    m_tokenNoticeGiven = true;
    showActivationPage();
}

QJsonObject SignAppWindow::diagnostics() const
{
    QJsonObject status = m_appState->statusObject(runtimeInfo());
    // The watcher's health is added to the status object under "localRootWatch".
    status.insert(QStringLiteral("localRootWatch"), m_localRootWatch->health());
    return status;
}

void SignAppWindow::showDiagnostics()
{
    const QString text = QString::fromUtf8(QJsonDocument(diagnostics()).toJson(QJsonDocument::Indented));
    QMessageBox::information(this, tr("Orvane Sign diagnostics"), text);
}

void SignAppWindow::clearStoredPins()
{
    m_runtimeBridge->clearStoredPins();
    QMessageBox::information(this, tr("Orvane Sign PIN"), m_runtimeBridge->lastMessage());
}

void SignAppWindow::openStoredPinFolder()
{
    m_runtimeBridge->openStoredPinFolder();
}

void SignAppWindow::reloadWorkspace()
{
    if (m_appState->isActivated())
        showWorkspace();
    else
        showActivationPage();
}

void SignAppWindow::checkForUpdates()
{
    showFromTray();
    // The event is posted before the check starts.
    m_bridge->postDesktopEvent(QStringLiteral("orvane-sign-open-update-status"), QJsonObject());
    m_updateManager->checkForUpdates(true);
    // A packaged build checks nothing itself: the tray says where its updates come from, also
    // while no page is there to show the status.
    if (m_updateManager->packaged())
        emit requestTrayNotification(tr("Orvane Sign naujinimai"), m_updateManager->message());
}

void SignAppWindow::handleProtocolUrl(const QString &link)
{
    // While an activation runs, a new link only raises the window and is otherwise dropped.
    if (m_activationRunning) {
        showFromTray();
        return;
    }
    const ActivationLink parsed = parseActivationLink(link);
    if (!parsed.ok) {
        showFromTray();
        return;
    }
    // The API base comes from the link and is set before the code is placed in the field.
    if (!parsed.apiBase.isEmpty())
        m_policy->setBaseUrl(parsed.apiBase);
    m_codeField->setText(parsed.code);
    showFromTray();
    // An already activated computer goes to the workspace, although the code was still written
    // into the field.
    if (m_appState->isActivated()) {
        showWorkspace();
        return;
    }
    showActivationPage();
    showActivationStatus(tr("Aktyvacijos nuoroda gauta. Aktyvuojama Orvane Sign..."));
    // Queued, so activation starts only after the current event has been handled.
    QTimer::singleShot(0, this, &SignAppWindow::startActivation);
}
