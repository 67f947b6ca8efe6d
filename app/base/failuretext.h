#pragma once

#include <QString>

// Failures inside the bridge travel as "CODE: message" texts. The code is the part before the
// first colon, trimmed; a text without a colon is its own code.
inline QString failureCodeOf(const QString &failureText)
{
    const int colon = failureText.indexOf(QLatin1Char(':'));
    return (colon < 0 ? failureText : failureText.left(colon)).trimmed();
}
