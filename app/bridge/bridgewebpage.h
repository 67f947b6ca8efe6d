#pragma once

#include <QUrl>
#include <QWebEnginePage>

class AppState;
class QWebEngineNewWindowRequest;
class SignUrlPolicy;

// The page of the embedded browser: keeps the top document on the service's application pages,
// keeps credentialed navigations from being redirected to other origins, sends popups through
// the same policy, turns off file access and navigate-on-drop, and denies every permission.
class BridgeWebPage : public QWebEnginePage
{
    Q_OBJECT
public:
    enum class Verdict { Allow, Refuse, RefuseAndReport };

    BridgeWebPage(QWebEngineProfile *profile, const SignUrlPolicy *policy, const AppState *appState,
                  QObject *parent = nullptr);

    static Verdict judgeNavigation(const SignUrlPolicy *policy, bool credentialsActive, const QUrl &url,
                                   NavigationType type, bool isMainFrame);

signals:
    void blockedNavigation(const QUrl &url);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;

private:
    void applySafeSettings();
    void refuseRequests();
    void handleNewWindow(QWebEngineNewWindowRequest &request);
    bool credentialsActive() const;

    const SignUrlPolicy *m_policy = nullptr;
    const AppState *m_appState = nullptr;
};
