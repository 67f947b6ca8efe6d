/*
 * Picks the service base URL and judges which web addresses belong to the app or the service. Text
 * for a base URL goes through normalizeBaseUrl and then originOf. It is kept only when
 * isTrustedServiceOrigin accepts that origin; otherwise the ORVANE_SIGN_BASE_URL variable is tried
 * the same way, then the production origin. The stored base URL and its origin are the state that
 * every instance check compares against. Path checks run effectivePath before pathIsUnder, so dot
 * segments and backslashes are judged where they really lead.
 */
#include "state/signurlpolicy.h"

#include "deployment.h"
#include "base/envflag.h"

#include <QDir>

SignUrlPolicy::SignUrlPolicy(const QString &apiBase, QObject *parent)
    : QObject(parent), m_baseUrl(resolveBaseUrl(apiBase)), m_serviceOrigin(originOf(m_baseUrl))
{
}

void SignUrlPolicy::setBaseUrl(const QString &apiBase)
{
    m_baseUrl = resolveBaseUrl(apiBase);
    m_serviceOrigin = originOf(m_baseUrl);
    // A null remembered text makes the next non-empty address be judged against the new origin
    // instead of returning an answer made for the old one.
    m_judgedUrlText = QString();
}

static QString withoutTrailingSlashes(QString text)
{
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

// Returns an empty string for blank text, for text that strict parsing rejects, and for a URL
// without scheme or host. Callers treat empty as "not usable".
QString SignUrlPolicy::normalizeBaseUrl(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QString();
    QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return QString();
    const QString scheme = url.scheme().toLower();
    if ((scheme == QLatin1String("https") && url.port() == 443) || (scheme == QLatin1String("http") && url.port() == 80))
        url.setPort(-1);
    QString path = url.path(QUrl::FullyDecoded);
    const int marker = path.indexOf(QLatin1String(kApiMarker), 0, Qt::CaseInsensitive);
    if (marker >= 0)
        path = path.left(marker);
    url.setPath(withoutTrailingSlashes(path), QUrl::DecodedMode);
    url.setQuery(QString());
    url.setFragment(QString());
    // User information never belongs in a base URL: it would travel with every request.
    return withoutTrailingSlashes(url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo));
}

QString SignUrlPolicy::originOf(const QUrl &url)
{
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return QString();
    QString origin = url.scheme().toLower() + QLatin1String("://") + url.host(QUrl::FullyDecoded).toLower();
    if (url.port() != -1)
        origin += QLatin1Char(':') + QString::number(url.port());
    return origin;
}

// Parses tolerantly, unlike the strict parse in normalizeBaseUrl.
QString SignUrlPolicy::originOf(const QString &urlText) { return originOf(QUrl(urlText, QUrl::TolerantMode)); }

bool SignUrlPolicy::localApiBaseAllowed() { return environmentFlag("ORVANE_SIGN_ALLOW_LOCAL_API_BASE"); }

// Compares whole origin strings exactly. Production and staging are always accepted; the two local
// origins are accepted only while the environment flag is set.
bool SignUrlPolicy::isTrustedServiceOrigin(const QString &origin)
{
    if (origin.isEmpty())
        return false;
    if (origin == QLatin1String(Deployment::kProductionOrigin) || origin == QLatin1String(Deployment::kStagingOrigin))
        return true;
    return localApiBaseAllowed()
        && (origin == QLatin1String(Deployment::kLocalOriginLocalhost) || origin == QLatin1String(Deployment::kLocalOrigin127));
}

QString SignUrlPolicy::defaultBaseUrl()
{
    const QString fromEnvironment = normalizeBaseUrl(QString::fromLocal8Bit(qgetenv("ORVANE_SIGN_BASE_URL")));
    if (!fromEnvironment.isEmpty() && isTrustedServiceOrigin(originOf(fromEnvironment)))
        return fromEnvironment;
    // The fallback is the bare production origin, with no path.
    return QString::fromLatin1(Deployment::kProductionOrigin);
}

QString SignUrlPolicy::resolveBaseUrl(const QString &text)
{
    const QString normalized = normalizeBaseUrl(text);
    if (!normalized.isEmpty() && isTrustedServiceOrigin(originOf(normalized)))
        return normalized;
    return defaultBaseUrl();
}

bool SignUrlPolicy::isTrustedApiBase(const QString &text)
{
    const QString normalized = normalizeBaseUrl(text);
    return !normalized.isEmpty() && isTrustedServiceOrigin(originOf(normalized));
}

QSet<QString> SignUrlPolicy::allowedAppOrigins() const
{
    // A set, so the service's own origin adds nothing when it equals production.
    QSet<QString> origins{QString::fromLatin1(Deployment::kProductionOrigin), QString::fromLatin1(Deployment::kPortalOrigin)};
    const QString own = serviceOrigin();
    if (!own.isEmpty())
        origins.insert(own);
    if (localApiBaseAllowed()) {
        origins.insert(QString::fromLatin1(Deployment::kLocalOriginLocalhost));
        origins.insert(QString::fromLatin1(Deployment::kLocalOrigin127));
    }
    return origins;
}

// The prefix gets a slash if it lacks one, so "/sign/app" matches "/sign/app" and "/sign/app/x"
// but not "/sign/apps".
bool SignUrlPolicy::pathIsUnder(const QString &path, const QString &prefix)
{
    QString withSlash = prefix;
    if (!withSlash.endsWith(QLatin1Char('/')))
        withSlash += QLatin1Char('/');
    return path == withSlash.left(withSlash.size() - 1) || path.startsWith(withSlash);
}

QString SignUrlPolicy::effectivePath(const QUrl &url)
{
    QString path = url.path(QUrl::FullyDecoded);
    // Backslashes become slashes first, so "\..\" is caught by the dot-segment check below.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!path.contains(QLatin1String("/.")))
        return path;
    // "/sign/app/../api" must be judged as "/sign/api", where the request really goes.
    const bool trailingSlash = path.endsWith(QLatin1Char('/'));
    // cleanPath drops a trailing slash; the next lines restore it so "/sign/app/./" stays under
    // "/sign/app/".
    QString cleaned = QDir::cleanPath(path);
    if (trailingSlash && !cleaned.endsWith(QLatin1Char('/')))
        cleaned += QLatin1Char('/');
    return cleaned;
}

bool SignUrlPolicy::isAllowedAppUrl(const QUrl &url) const
{
    // Accepts any allowed app origin; the same-origin variant below accepts only the service's own
    // origin.
    return url.isValid() && allowedAppOrigins().contains(originOf(url))
        && pathIsUnder(effectivePath(url), QLatin1String(kAppPrefix));
}

bool SignUrlPolicy::isSameOriginAppUrl(const QUrl &url) const
{
    return url.isValid() && !serviceOrigin().isEmpty() && originOf(url) == serviceOrigin()
        && pathIsUnder(effectivePath(url), QLatin1String(kAppPrefix));
}

bool SignUrlPolicy::isSameOriginAppUrl(const QString &urlText) const
{
    // A null text marks "nothing judged yet"; an empty address is judged each time.
    if (urlText.isNull() || urlText != m_judgedUrlText) {
        m_judgedSameOriginApp = isSameOriginAppUrl(QUrl(urlText));
        m_judgedUrlText = urlText;
    }
    return m_judgedSameOriginApp;
}

bool SignUrlPolicy::isCredentialedServiceUrl(const QUrl &url) const
{
    // Only the service's own origin qualifies, and only under the app or API prefix.
    if (!url.isValid() || serviceOrigin().isEmpty() || originOf(url) != serviceOrigin())
        return false;
    const QString path = effectivePath(url);
    return pathIsUnder(path, QLatin1String(kAppPrefix)) || pathIsUnder(path, QLatin1String(kApiPrefix));
}

QUrl SignUrlPolicy::appStartUrl(const QString &appUrl) const
{
    QString text = appUrl.trimmed();
    if (text.isEmpty())
        text = QLatin1String(kStartPath);
    const QUrl base(m_baseUrl);
    const QUrl resolved = base.resolved(QUrl(text));
    if (isAllowedAppUrl(resolved))
        return resolved;
    // The fallback is used whenever the resolved address is foreign or outside the app prefix, for
    // example an address on another host.
    return base.resolved(QUrl(QLatin1String(kStartPath)));
}
