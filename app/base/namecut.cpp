/*
 * Cuts names to limits in UTF-16 units and UTF-8 bytes. cut truncates to the unit limit, drops a
 * high surrogate left dangling, removes whole characters until the UTF-8 size fits, then strips
 * trailing dots and spaces. cutFileName strips a name that already fits. Otherwise it cuts the
 * stem to what the extension leaves. It falls back to cutting the whole name when there is no
 * extension or the stem comes out empty.
 */
#include "base/namecut.h"

namespace {

void chopLastCharacter(QString *text)
{
    // A trailing low surrogate that follows a high one is a single character, so both units go
    // together; any other last unit goes alone.
    const bool pair = text->size() >= 2 && text->back().isLowSurrogate() && text->at(text->size() - 2).isHighSurrogate();
    text->chop(pair ? 2 : 1);
}

}  // namespace

void NameCut::chopTrailingDotsAndSpaces(QString *name)
{
    while (name->endsWith(QLatin1Char('.')) || name->endsWith(QLatin1Char(' ')))
        name->chop(1);
}

QString NameCut::cut(const QString &name, int maxUnits, int maxBytes)
{
    QString result = name;
    if (result.size() > maxUnits) {
        result.truncate(qMax(0, maxUnits));
        if (!result.isEmpty() && result.back().isHighSurrogate())
            result.chop(1);
    }
    while (result.toUtf8().size() > maxBytes)
        chopLastCharacter(&result);
    chopTrailingDotsAndSpaces(&result);
    return result;
}

QString NameCut::extensionOf(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || name.size() - dot - 1 < 1 || name.size() - dot - 1 > kMaxExtensionUnits)
        return QString();
    const QString extension = name.mid(dot);
    if (extension.contains(QLatin1Char(' ')))
        return QString();
    return extension;
}

QString NameCut::cutFileName(const QString &name, int maxUnits, int maxBytes)
{
    if (name.size() <= maxUnits && name.toUtf8().size() <= maxBytes) {
        QString whole = name;
        chopTrailingDotsAndSpaces(&whole);
        return whole;
    }
    const QString extension = extensionOf(name);
    if (!extension.isEmpty()) {
        // Example: "Sutartis.pdf" with a 10-unit limit leaves the stem 6 units, so the result is
        // "Sutart.pdf".
        const QString stem = cut(name.left(name.size() - extension.size()), maxUnits - int(extension.size()),
                                 maxBytes - int(extension.toUtf8().size()));
        if (!stem.isEmpty())
            return stem + extension;
    }
    return cut(name, maxUnits, maxBytes);
}
