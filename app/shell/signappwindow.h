#pragma once

#include <QMainWindow>

class AppState;
class DesktopBridge;
class QLabel;
class SignUrlPolicy;
class WebView2Widget;

// The application's top-level window. An activated computer gets the workspace: the service's
// web application in the embedded browser. Otherwise a plain notice shows the device state and
// what an activation link carried; the full native screens replace this body later.
class SignAppWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit SignAppWindow(QWidget *parent = nullptr);
    ~SignAppWindow() override;

    AppState *appState() const { return m_appState; }
    SignUrlPolicy *urlPolicy() const { return m_policy; }
    DesktopBridge *desktopBridge() const { return m_bridge; }
    WebView2Widget *workspace() const { return m_workspace; }

signals:
    void requestTrayNotification(const QString &title, const QString &message);

public slots:
    void showFromTray();
    void showActivationWizard();
    void showDiagnostics();
    void clearStoredPins();
    void openStoredPinFolder();
    void reloadWorkspace();
    void checkForUpdates();
    void handleProtocolUrl(const QString &link);

private:
    void showNotice(const QString &text);
    void showWorkspaceOrNotice();
    void openWorkspace();

    AppState *m_appState = nullptr;
    SignUrlPolicy *m_policy = nullptr;
    DesktopBridge *m_bridge = nullptr;
    QLabel *m_notice = nullptr;
    WebView2Widget *m_workspace = nullptr;
};
