#include "signappwindow.h"

#include "../bridge/desktopbridge.h"
#include "../bridge/webview2widget.h"
#include "../state/appstate.h"
#include "../state/signurlpolicy.h"

#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

SignAppWindow::SignAppWindow(QWidget *parent) : QMainWindow(parent)
{
    m_appState = new AppState(this);
    m_policy = new SignUrlPolicy(QString(), this);
    m_bridge = new DesktopBridge(m_appState, nullptr, m_policy, this);

    setWindowTitle(QStringLiteral("Orvane Sign"));
    setMinimumSize(980, 680);
    resize(1240, 820);

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    m_notice = new QLabel(central);
    m_notice->setObjectName(QStringLiteral("Notice"));
    m_notice->setWordWrap(true);
    m_notice->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_notice);
    setCentralWidget(central);

    showWorkspaceOrNotice();
}

SignAppWindow::~SignAppWindow()
{
    // The browser closes while the state, the policy and the bridge it uses still exist.
    delete m_workspace;
    m_workspace = nullptr;
}

void SignAppWindow::showNotice(const QString &text)
{
    m_notice->setText(text);
    m_notice->show();
    if (m_workspace)
        m_workspace->hide();
}

void SignAppWindow::showWorkspaceOrNotice()
{
    if (m_appState->isActivated())
        openWorkspace();
    else
        showNotice(tr("Aktyvuokite Orvane Sign"));
}

void SignAppWindow::openWorkspace()
{
    // The browser starts only for an activated computer, and then once for the whole run.
    if (!m_workspace) {
        m_workspace = new WebView2Widget(m_policy, m_appState, m_bridge, centralWidget());
        centralWidget()->layout()->addWidget(m_workspace);
        connect(m_workspace, &WebView2Widget::blockedNavigation, this, [this](const QUrl &url) {
            m_notice->setText(tr("Orvane Sign sustabdė perėjimą į neleistiną adresą: %1")
                                  .arg(url.toDisplayString()));
            m_notice->show();
        });
    }
    m_notice->hide();
    m_workspace->show();
    m_workspace->navigateTo(m_policy->appStartUrl(m_appState->appUrl()));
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
    if (m_appState->isActivated())
        QMessageBox::information(this, tr("Orvane Sign"), tr("Šis kompiuteris jau aktyvuotas."));
    else
        showNotice(tr("Aktyvuokite Orvane Sign"));
}

void SignAppWindow::showDiagnostics()
{
    const QJsonDocument status(m_appState->statusObject());
    QMessageBox::information(this, tr("Orvane Sign diagnostics"), QString::fromUtf8(status.toJson(QJsonDocument::Indented)));
}

void SignAppWindow::clearStoredPins() {}

void SignAppWindow::openStoredPinFolder() {}

void SignAppWindow::reloadWorkspace() { showWorkspaceOrNotice(); }

void SignAppWindow::checkForUpdates() { showFromTray(); }

void SignAppWindow::handleProtocolUrl(const QString &link)
{
    const ActivationLink parsed = parseActivationLink(link);
    showFromTray();
    if (!parsed.ok)
        return;
    if (!parsed.apiBase.isEmpty())
        m_policy->setBaseUrl(parsed.apiBase);
    // The code itself is never shown or logged.
    QString text = tr("Aktyvacijos nuoroda gauta. Aktyvuojama Orvane Sign...");
    if (!parsed.workspace.isEmpty())
        text += QStringLiteral("\n") + tr("Darbo sritis: %1").arg(parsed.workspace);
    text += QStringLiteral("\n") + tr("Paslauga: %1").arg(m_policy->baseUrl());
    showNotice(text);
}
