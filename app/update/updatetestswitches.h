#pragma once
// The updater's test switches, for development and tests only: while
// ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED is on, ORVANE_SIGN_UPDATE_FEED_URL may name a feed on this
// computer (host localhost or 127.0.0.1, http or https, nothing else), that local feed may name a
// plain-http installer, and ORVANE_SIGN_UPDATE_TEST_ROOT names one extra trusted root (PEM) for
// the installers of that local feed. A build configured with -DORVANE_UPDATE_TEST_SWITCHES=OFF
// (release packaging) has none of them: every function below then answers "off".
//
// Threading: reads the environment afresh at each call; safe on any thread. Nothing here fails:
// a switch that does not hold (a non-loopback feed URL, an empty root path) is simply off.

#include <QString>
#include <QStringList>
#include <QUrl>

namespace UpdateTestSwitches {

// Whether this build carries the switches at all.
bool compiledIn();
// ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED is on (and compiled in).
bool localFeedAllowed();
// The local feed URL in effect, or an empty URL.
QUrl localFeedUrl();
// The extra trusted root in effect (only together with a local feed), or empty.
QString testRootPath();
// The names of the switches in effect, for the status and the log.
QStringList active();

}  // namespace UpdateTestSwitches
