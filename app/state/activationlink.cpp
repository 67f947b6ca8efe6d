/*
 * Turns link text into an ActivationLink. It checks, in turn, URL validity, scheme, action, code
 * and any api_base. At the first failure it returns an empty result that carries only the error
 * code.
 */
#include "state/activationlink.h"

#include "state/signurlpolicy.h"

#include <QUrl>
#include <QUrlQuery>

ActivationLink parseActivationLink(const QString &link)
{
    ActivationLink result;
    // Each failure resets the whole result, so a code is never returned next to an error.
    auto fail = [&](const char *code) {
        result = ActivationLink();
        result.errorCode = QString::fromLatin1(code);
        return result;
    };
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    if (!url.isValid())
        return fail("ORVANE_SIGN_ACTIVATION_LINK_INVALID");
    if (url.scheme().compare(QLatin1String("orvanesign"), Qt::CaseInsensitive) != 0)
        return fail("ORVANE_SIGN_ACTIVATION_LINK_SCHEME_UNSUPPORTED");
    QString action = url.host(QUrl::FullyDecoded);
    if (action.isEmpty()) {
        action = url.path(QUrl::FullyDecoded);
        if (action.startsWith(QLatin1Char('/')))
            action.remove(0, 1);
    }
    if (action.compare(QLatin1String("activate"), Qt::CaseInsensitive) != 0)
        return fail("ORVANE_SIGN_ACTIVATION_LINK_ACTION_UNSUPPORTED");
    const QUrlQuery query(url);
    auto item = [&](const char *key) { return query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded).trimmed(); };
    const QString code = item("code");
    if (code.isEmpty())
        return fail("ORVANE_SIGN_ACTIVATION_CODE_MISSING");
    // A present api_base, even an empty one, must name a trusted service.
    const QString apiBase = item("api_base");
    if (query.hasQueryItem(QStringLiteral("api_base")) && !SignUrlPolicy::isTrustedApiBase(apiBase))
        return fail("ORVANE_SIGN_ACTIVATION_API_BASE_UNTRUSTED");
    result.ok = true;
    result.code = code;
    result.workspace = item("workspace");
    // An accepted base is stored normalized. A blank one leaves apiBase empty.
    result.apiBase = apiBase.isEmpty() ? QString() : SignUrlPolicy::normalizeBaseUrl(apiBase);
    return result;
}
