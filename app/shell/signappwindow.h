#pragma once

#include <QMainWindow>

class AppState;
class QLabel;
class SignUrlPolicy;

// The application's top-level window. For now it shows the device state and what an
// activation link carried; the full native screens replace this body later.
class SignAppWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit SignAppWindow(QWidget *parent = nullptr);

    AppState *appState() const { return m_appState; }
    SignUrlPolicy *urlPolicy() const { return m_policy; }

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

    AppState *m_appState = nullptr;
    SignUrlPolicy *m_policy = nullptr;
    QLabel *m_notice = nullptr;
};
