/*
 * Decides, for each request of the web profile, whether to attach the device credentials.
 * Preview-host addresses are first redirected to the previews scheme. decide passes a request
 * unless all of these hold: a policy exists, the device is activated, the url is a credentialed
 * service url, and the initiator is empty or the service origin.
 */
#include "bridge/credentialinterceptor.h"

#include "bridge/previewschemehandler.h"

#include "state/appstate.h"
#include "state/signurlpolicy.h"

CredentialInterceptor::CredentialInterceptor(const SignUrlPolicy *policy, const AppState *appState, QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent), m_policy(policy), m_appState(appState)
{
}

CredentialInterceptor::Decision CredentialInterceptor::decide(const SignUrlPolicy *policy, bool activated,
                                                              const QUrl &url, const QUrl &initiator)
{
    if (!policy || !activated || !policy->isCredentialedServiceUrl(url))
        return Decision::Pass;
    // The program's own navigations have no initiator; an opaque one ("null") is never ours.
    const bool startedByTheService =
        initiator.isEmpty() || SignUrlPolicy::originOf(initiator) == policy->serviceOrigin();
    return startedByTheService ? Decision::AddCredentials : Decision::Pass;
}

void CredentialInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    // The preview host is served by the profile's own scheme handler, never by the network.
    if (PreviewSchemeHandler::isPreviewHostUrl(info.requestUrl())) {
        info.redirect(PreviewSchemeHandler::schemeUrlFor(info.requestUrl()));
        return;
    }
    const bool activated = m_appState && m_appState->isActivated();
    // AddCredentials needs activated, and activated needs m_appState, so the state used below is
    // present.
    switch (decide(m_policy, activated, info.requestUrl(), info.initiator())) {
    case Decision::Pass:
        return;
    case Decision::AddCredentials:
        info.setHttpHeader(QByteArrayLiteral("Authorization"),
                           QByteArrayLiteral("Bearer ") + m_appState->deviceSecret().toUtf8());
        info.setHttpHeader(QByteArrayLiteral("X-Orvane-Sign-Device-Id"), m_appState->deviceId().toUtf8());
        return;
    }
}
