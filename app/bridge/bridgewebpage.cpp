#include "bridgewebpage.h"

#include "../state/appstate.h"
#include "../state/signurlpolicy.h"

#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineQuotaRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>

namespace {

// Frames may show ordinary web content; anything else (file:, custom and unknown schemes)
// would hand the address to the desktop or the file system.
bool isFrameScheme(const QString &scheme)
{
    static const QStringList schemes{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("about"),
                                     QStringLiteral("data"), QStringLiteral("blob")};
    return schemes.contains(scheme.toLower());
}

}  // namespace

BridgeWebPage::BridgeWebPage(QWebEngineProfile *profile, const SignUrlPolicy *policy, const AppState *appState,
                             QObject *parent)
    : QWebEnginePage(profile, parent), m_policy(policy), m_appState(appState)
{
    applySafeSettings();
    refuseRequests();
}

void BridgeWebPage::applySafeSettings()
{
    QWebEngineSettings *s = settings();
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    s->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
    s->setAttribute(QWebEngineSettings::AllowGeolocationOnInsecureOrigins, false);
    s->setAttribute(QWebEngineSettings::AllowWindowActivationFromJavaScript, false);
    s->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
}

void BridgeWebPage::refuseRequests()
{
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl &origin, QWebEnginePage::Feature feature) {
                setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
            });
    connect(this, &QWebEnginePage::fullScreenRequested, this,
            [](QWebEngineFullScreenRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
            [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    connect(this, &QWebEnginePage::quotaRequested, this, [](QWebEngineQuotaRequest request) { request.reject(); });
    QT_WARNING_POP
    connect(this, &QWebEnginePage::newWindowRequested, this, &BridgeWebPage::handleNewWindow);
}

bool BridgeWebPage::credentialsActive() const { return m_appState && m_appState->isActivated(); }

BridgeWebPage::Verdict BridgeWebPage::judgeNavigation(const SignUrlPolicy *policy, bool credentialsActive,
                                                      const QUrl &url, NavigationType type, bool isMainFrame)
{
    // A redirect hop is judged before the engine follows it, and the credentials of the hop
    // before would go along: while they are in play, a redirect never leaves the service origin.
    const bool leavesServiceOrigin = !policy || SignUrlPolicy::originOf(url) != policy->serviceOrigin();
    const bool credentialedRedirectAway = type == NavigationTypeRedirect && credentialsActive && leavesServiceOrigin;
    if (isMainFrame) {
        if (!policy || credentialedRedirectAway || !policy->isAllowedAppUrl(url))
            return Verdict::RefuseAndReport;
        return Verdict::Allow;
    }
    if (!isFrameScheme(url.scheme()) || credentialedRedirectAway)
        return Verdict::Refuse;
    return Verdict::Allow;
}

bool BridgeWebPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    const Verdict verdict = judgeNavigation(m_policy, credentialsActive(), url, type, isMainFrame);
    if (verdict == Verdict::RefuseAndReport)
        emit blockedNavigation(url);
    return verdict == Verdict::Allow;
}

QWebEnginePage *BridgeWebPage::createWindow(WebWindowType type)
{
    Q_UNUSED(type);
    return nullptr;
}

void BridgeWebPage::handleNewWindow(QWebEngineNewWindowRequest &request)
{
    // No second window: an allowed address opens in this page, through the same policy as any
    // top-level navigation; anything else is reported like a refused navigation.
    const QUrl url = request.requestedUrl();
    if (judgeNavigation(m_policy, credentialsActive(), url, NavigationTypeLinkClicked, true) == Verdict::Allow)
        load(url);
    else
        emit blockedNavigation(url);
}
