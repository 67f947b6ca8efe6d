#include "credentialinterceptor.h"

#include "../state/appstate.h"
#include "../state/signurlpolicy.h"

CredentialInterceptor::CredentialInterceptor(const SignUrlPolicy *policy, const AppState *appState, QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent), m_policy(policy), m_appState(appState)
{
}

CredentialInterceptor::Decision CredentialInterceptor::decide(const SignUrlPolicy *policy, bool activated,
                                                              const QUrl &url,
                                                              QWebEngineUrlRequestInfo::ResourceType resourceType,
                                                              const QUrl &initiator)
{
    if (!policy || !activated)
        return Decision::Pass;
    const QString serviceOrigin = policy->serviceOrigin();
    const bool isNavigation = resourceType == QWebEngineUrlRequestInfo::ResourceTypeMainFrame
        || resourceType == QWebEngineUrlRequestInfo::ResourceTypeSubFrame;
    const bool isServicePageFetch = resourceType == QWebEngineUrlRequestInfo::ResourceTypeXhr
        && !serviceOrigin.isEmpty() && SignUrlPolicy::originOf(initiator) == serviceOrigin;
    if (policy->isCredentialedServiceUrl(url))
        return isNavigation || isServicePageFetch ? Decision::AddCredentials : Decision::Pass;
    if (isServicePageFetch && SignUrlPolicy::originOf(url) != serviceOrigin)
        return Decision::Block;
    return Decision::Pass;
}

void CredentialInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    const bool activated = m_appState && m_appState->isActivated();
    switch (decide(m_policy, activated, info.requestUrl(), info.resourceType(), info.initiator())) {
    case Decision::Pass:
        return;
    case Decision::Block:
        info.block(true);
        return;
    case Decision::AddCredentials:
        info.setHttpHeader(QByteArrayLiteral("Authorization"),
                           QByteArrayLiteral("Bearer ") + m_appState->deviceSecret().toUtf8());
        info.setHttpHeader(QByteArrayLiteral("X-Orvane-Sign-Device-Id"), m_appState->deviceId().toUtf8());
        return;
    }
}
