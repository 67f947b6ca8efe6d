#pragma once

#include <QUrl>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

class AppState;
class SignUrlPolicy;

// Adds the device credentials to the requests that the service's own pages (or the program
// itself) make for the service's application and API paths, only while the device is
// activated. A request started by any other origin (a foreign frame's form, a page of the
// portal) never gets them, even when it targets the service.
//
// Requests for the preview host are turned to the previews scheme here (PreviewSchemeHandler).
//
// Redirects: the engine keeps headers added here on every hop of a redirect and sends the next
// hop before this interceptor can refuse it (changing or blocking the hop here is too late, on
// a kept-alive connection at once), so a fetch, XMLHttpRequest or image that the service itself
// redirects elsewhere carries the credentials there. Frame navigations are safe: each hop
// passes the page's navigation policy first, which stops a credentialed navigation leaving the
// credentialed paths. Only a redirect sent by the service can cause the residual case.
class CredentialInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    enum class Decision { Pass, AddCredentials };

    CredentialInterceptor(const SignUrlPolicy *policy, const AppState *appState, QObject *parent = nullptr);

    void interceptRequest(QWebEngineUrlRequestInfo &info) override;

    // `initiator` is the origin that started the request; empty for the program's own loads.
    static Decision decide(const SignUrlPolicy *policy, bool activated, const QUrl &url, const QUrl &initiator);

private:
    const SignUrlPolicy *m_policy = nullptr;
    const AppState *m_appState = nullptr;
};
