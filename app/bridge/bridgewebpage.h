#pragma once

#include <QUrl>
#include <QWebEnginePage>

class AppState;
class QWebEngineNewWindowRequest;
class SignUrlPolicy;

// The page of the embedded browser: keeps the top document on the service's application pages,
// keeps credentialed navigations from being redirected off the credentialed paths, sends popups
// that the user asked for through the same policy and drops the others, shows JavaScript
// dialogs only for the application's own pages (titled with the program's name), turns off
// file access and navigate-on-drop, and denies every permission.
class BridgeWebPage : public QWebEnginePage
{
    Q_OBJECT
public:
    enum class Verdict { Allow, Refuse, RefuseAndReport };

    BridgeWebPage(QWebEngineProfile *profile, const SignUrlPolicy *policy, const AppState *appState,
                  QObject *parent = nullptr);

    static Verdict judgeNavigation(const SignUrlPolicy *policy, bool credentialsActive, const QUrl &url,
                                   NavigationType type, bool isMainFrame);
    // Dialogs only for a frame of the top document's own origin while that document is an
    // allowed application page: a foreign frame's prompt must not look like the program's.
    static bool allowsDialog(const SignUrlPolicy *policy, const QUrl &securityOrigin, const QUrl &topDocument);
    // A popup is followed only when the user asked for it (a click, not a script on its own).
    static bool followsNewWindow(bool userInitiated) { return userInitiated; }

signals:
    void blockedNavigation(const QUrl &url);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;
    void javaScriptAlert(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptConfirm(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptPrompt(const QUrl &securityOrigin, const QString &msg, const QString &defaultValue,
                          QString *result) override;

private:
    void applySafeSettings();
    void refuseRequests();
    void handleNewWindow(QWebEngineNewWindowRequest &request);
    bool credentialsActive() const;
    QWidget *dialogParent() const;

    const SignUrlPolicy *m_policy = nullptr;
    const AppState *m_appState = nullptr;
};
