/*
 * Linux answer for refusesToStart: true only when the real user id is 0 and none of the three
 * sandbox switches is found in the environment or the engine arguments.
 */
#include "bridge/webenginesandbox.h"

#include <QByteArray>

#include <unistd.h>

namespace {

bool sandboxSwitchedOff(const QStringList &arguments)
{
    if (qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        return true;
    // Split on spaces with empty parts skipped; only the exact token --no-sandbox counts.
    const QStringList flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (flags.contains(QLatin1String("--no-sandbox")))
        return true;
    // Only what follows --webEngineArgs reaches the engine.
    const int engineArguments = arguments.indexOf(QLatin1String("--webEngineArgs"));
    // Example: ["app", "--webEngineArgs", "--no-sandbox"] finds the marker at 1 and --no-sandbox
    // after it, giving true; --no-sandbox before the marker does not count.
    return engineArguments >= 0 && arguments.mid(engineArguments + 1).contains(QLatin1String("--no-sandbox"));
}

}  // namespace

bool WebEngineSandbox::refusesToStart(const QStringList &arguments)
{
    return ::getuid() == 0 && !sandboxSwitchedOff(arguments);
}
