#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// A boolean environment flag is on when its trimmed, lower-cased value is 1, true, yes or on.
// Read afresh at every call, so a change to the environment takes effect at once.
inline bool environmentFlag(const char *name)
{
    const QString value = QString::fromLocal8Bit(qgetenv(name)).trimmed().toLower();
    return value == QLatin1String("1") || value == QLatin1String("true") || value == QLatin1String("yes")
        || value == QLatin1String("on");
}
