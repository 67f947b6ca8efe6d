#pragma once

#include <QUrl>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

class AppState;
class SignUrlPolicy;

// Adds the device credentials to the page's requests for the service's own application and
// API paths, only while the device is activated.
//
// The engine keeps headers added here when the server redirects a request, and it forwards a
// redirect to the network before asking this interceptor about the next hop, so blocking a hop
// here cannot stop a request that is already on its way. Credentials therefore go only on
// requests whose redirects are judged before they are followed:
//  - frame navigations: the page's navigation policy refuses a redirect off the service origin;
//  - fetch and XMLHttpRequest of the service's own pages: a hop to another origin is blocked
//    here, which the engine always sees before the CORS preflight that such a hop needs.
// Images, scripts, style sheets and other sub-resources follow redirects without any check
// that runs first, so they never carry the credentials.
class CredentialInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    enum class Decision { Pass, AddCredentials, Block };

    CredentialInterceptor(const SignUrlPolicy *policy, const AppState *appState, QObject *parent = nullptr);

    void interceptRequest(QWebEngineUrlRequestInfo &info) override;

    static Decision decide(const SignUrlPolicy *policy, bool activated, const QUrl &url,
                           QWebEngineUrlRequestInfo::ResourceType resourceType, const QUrl &initiator);

private:
    const SignUrlPolicy *m_policy = nullptr;
    const AppState *m_appState = nullptr;
};
