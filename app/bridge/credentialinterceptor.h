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
// here cannot stop a request that is already on its way (shown for images and for fetch, even
// behind a CORS preflight). Credentials therefore go only where a redirect is judged before it
// is followed: frame navigations, whose hops pass the page's navigation policy, which never
// lets a credentialed navigation leave the service origin. Fetch, XMLHttpRequest, images,
// scripts and every other sub-resource never carry them.
class CredentialInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    enum class Decision { Pass, AddCredentials };

    CredentialInterceptor(const SignUrlPolicy *policy, const AppState *appState, QObject *parent = nullptr);

    void interceptRequest(QWebEngineUrlRequestInfo &info) override;

    static Decision decide(const SignUrlPolicy *policy, bool activated, const QUrl &url,
                           QWebEngineUrlRequestInfo::ResourceType resourceType, const QUrl &initiator);

private:
    const SignUrlPolicy *m_policy = nullptr;
    const AppState *m_appState = nullptr;
};
