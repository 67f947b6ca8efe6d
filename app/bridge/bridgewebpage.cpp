#include "bridge/bridgewebpage.h"

#include "bridge/previewschemehandler.h"

#include "state/appstate.h"
#include "state/signurlpolicy.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineQuotaRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace {

// Frames may show ordinary web content; anything else (file:, custom and unknown schemes)
// would hand the address to the desktop or the file system.
bool isFrameScheme(const QString &scheme)
{
    static const QStringList schemes{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("about"),
                                     QStringLiteral("data"), QStringLiteral("blob"),
                                     QLatin1String(PreviewSchemeHandler::kScheme)};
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
    // The built-in PDF viewer shows previews in frames; there are no other plugins in Qt 6.
    s->setAttribute(QWebEngineSettings::PluginsEnabled, true);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, true);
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
    // before would go along: while they are in play, a redirect never leaves the credentialed
    // paths of the service origin.
    // The previews scheme is answered inside the program (the preview host's address is turned
    // into it on the way): a hop there takes nothing anywhere.
    const bool leavesCredentialedPaths = !policy
        || (!policy->isCredentialedServiceUrl(url) && url.scheme() != QLatin1String(PreviewSchemeHandler::kScheme));
    const bool credentialedRedirectAway =
        type == NavigationTypeRedirect && credentialsActive && leavesCredentialedPaths;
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

bool BridgeWebPage::allowsDialog(const SignUrlPolicy *policy, const QUrl &securityOrigin, const QUrl &topDocument)
{
    return policy && policy->isAllowedAppUrl(topDocument)
        && SignUrlPolicy::originOf(securityOrigin) == SignUrlPolicy::originOf(topDocument);
}

QWidget *BridgeWebPage::dialogParent() const
{
    QWebEngineView *view = QWebEngineView::forPage(this);
    return view ? view->window() : nullptr;
}

void BridgeWebPage::javaScriptAlert(const QUrl &securityOrigin, const QString &msg)
{
    if (allowsDialog(m_policy, securityOrigin, url()))
        QMessageBox::information(dialogParent(), QStringLiteral("Orvane Sign"), msg);
}

bool BridgeWebPage::javaScriptConfirm(const QUrl &securityOrigin, const QString &msg)
{
    if (!allowsDialog(m_policy, securityOrigin, url()))
        return false;
    return QMessageBox::question(dialogParent(), QStringLiteral("Orvane Sign"), msg,
                                 QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

bool BridgeWebPage::javaScriptPrompt(const QUrl &securityOrigin, const QString &msg, const QString &defaultValue,
                                     QString *result)
{
    if (!allowsDialog(m_policy, securityOrigin, url()))
        return false;
    bool accepted = false;
    const QString text = QInputDialog::getText(dialogParent(), QStringLiteral("Orvane Sign"), msg, QLineEdit::Normal,
                                               defaultValue, &accepted);
    if (accepted && result)
        *result = text;
    return accepted;
}

void BridgeWebPage::handleNewWindow(QWebEngineNewWindowRequest &request)
{
    // A popup no user asked for (a script, perhaps of a foreign frame) is dropped without a
    // word, so it can neither replace the top document nor put its text into the notice.
    if (!followsNewWindow(request.isUserInitiated()))
        return;
    // No second window: an allowed address opens in this page, through the same policy as any
    // top-level navigation; anything else is reported like a refused navigation.
    const QUrl url = request.requestedUrl();
    if (judgeNavigation(m_policy, credentialsActive(), url, NavigationTypeLinkClicked, true) == Verdict::Allow)
        load(url);
    else
        emit blockedNavigation(url);
}
