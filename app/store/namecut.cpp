/*
 * Cuts a name in three steps: to maxUnits UTF-16 units, then by whole characters until its UTF-8
 * fits kMaxNameBytes, then trims trailing dots and spaces, which the earlier cuts can expose.
 */
#include "namecut.h"

namespace {

void chopLastCharacter(QString *text)
{
    // A low surrogate after a high one is a single character, so both units go together; a lone
    // unit goes alone.
    const bool pair = text->size() >= 2 && text->back().isLowSurrogate() && text->at(text->size() - 2).isHighSurrogate();
    text->chop(pair ? 2 : 1);
}

}  // namespace

void NameCut::chopTrailingDotsAndSpaces(QString *name)
{
    while (name->endsWith(QLatin1Char('.')) || name->endsWith(QLatin1Char(' ')))
        name->chop(1);
}

QString NameCut::cut(const QString &name, int maxUnits)
{
    QString result = name;
    if (result.size() > maxUnits) {
        result.truncate(maxUnits);
        if (!result.isEmpty() && result.back().isHighSurrogate())
            result.chop(1);
    }
    while (result.toUtf8().size() > kMaxNameBytes)
        chopLastCharacter(&result);
    chopTrailingDotsAndSpaces(&result);
    return result;
}
