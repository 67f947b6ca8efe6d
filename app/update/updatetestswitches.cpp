/*
 * Reads the updater's test switches from the environment, and turns every one of them off when the
 * build defines ORVANE_UPDATE_TEST_SWITCHES as 0. Each switch depends on the one before it. The
 * feed URL counts only with the allow flag, and the test root only with a usable feed URL, so
 * active() lists only the switches that take effect.
 */
#include "update/updatetestswitches.h"

#include "base/envflag.h"

#ifndef ORVANE_UPDATE_TEST_SWITCHES
#error "ORVANE_UPDATE_TEST_SWITCHES must be defined (0 or 1) by the build"
#endif

namespace {

bool isLoopbackHost(const QString &host)
{
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1");
}

}  // namespace

namespace UpdateTestSwitches {

bool compiledIn() { return ORVANE_UPDATE_TEST_SWITCHES != 0; }

bool localFeedAllowed()
{
#if ORVANE_UPDATE_TEST_SWITCHES
    return environmentFlag("ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED");
#else
    return false;
#endif
}

QUrl localFeedUrl()
{
    if (!localFeedAllowed())
        return QUrl();
    const QString text = QString::fromLocal8Bit(qgetenv("ORVANE_SIGN_UPDATE_FEED_URL")).trimmed();
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // A URL that is non-empty and valid but not a loopback http or https URL without user info is
    // treated as not set.
    if (text.isEmpty() || !url.isValid() || url.isRelative() || !isLoopbackHost(url.host())
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || !url.userInfo().isEmpty())
        return QUrl();
    return url;
}

QString testRootPath()
{
    if (localFeedUrl().isEmpty())
        return QString();
    return QString::fromLocal8Bit(qgetenv("ORVANE_SIGN_UPDATE_TEST_ROOT")).trimmed();
}

QStringList active()
{
    QStringList names;
    if (localFeedAllowed())
        names << QStringLiteral("ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED");
    if (!localFeedUrl().isEmpty())
        names << QStringLiteral("ORVANE_SIGN_UPDATE_FEED_URL");
    if (!testRootPath().isEmpty())
        names << QStringLiteral("ORVANE_SIGN_UPDATE_TEST_ROOT");
    return names;
}

}  // namespace UpdateTestSwitches
