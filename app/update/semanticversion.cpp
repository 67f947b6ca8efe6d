/*
 * Parses version text with one anchored regular expression into three 64-bit numbers and a list of
 * pre-release identifiers, and orders two parsed versions. parse sets validity only as its last
 * step, so any early return yields an invalid version. compare reads only the parsed fields, so
 * build metadata, which the pattern matches but does not capture, never affects the order.
 */
#include "update/semanticversion.h"

#include <QRegularExpression>

namespace {

const QRegularExpression &versionPattern()
{
    // Capture groups 1 to 3 are the numbers and 4 the pre-release; the build part is a
    // non-capturing group, so it is checked but dropped.
    static const QRegularExpression pattern(QStringLiteral(
        "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(?:-([0-9A-Za-z.-]+))?(?:\\+[0-9A-Za-z.-]+)?$"));
    return pattern;
}

bool isNumeric(const QString &identifier)
{
    if (identifier.isEmpty())
        return false;
    for (const QChar c : identifier) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Numeric identifiers of any length: compare by length, then digit by digit.
int compareNumericText(const QString &a, const QString &b)
{
    // Pre-release numeric identifiers may carry leading zeros (the pattern allows "-01").
    // Stripping them, but keeping at least one digit, makes "01" equal "1" and "000" equal "0".
    QString x = a;
    QString y = b;
    while (x.size() > 1 && x.startsWith(QLatin1Char('0')))
        x.remove(0, 1);
    while (y.size() > 1 && y.startsWith(QLatin1Char('0')))
        y.remove(0, 1);
    // Without leading zeros, a longer text is the larger number: "007" becomes "7", and length 1
    // against 2 ranks it below "10".
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    // Equal-length digit strings compare as text in the same order as their numeric values.
    return QString::compare(x, y, Qt::CaseSensitive) < 0 ? -1 : (x == y ? 0 : 1);
}

int sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

}  // namespace

SemanticVersion SemanticVersion::parse(const QString &text)
{
    SemanticVersion version;
    const QRegularExpressionMatch match = versionPattern().match(text);
    if (!match.hasMatch())
        return version;
    bool okMajor = false;
    bool okMinor = false;
    bool okPatch = false;
    // toULongLong fails on overflow, so a 21-digit major such as 100000000000000000000 leaves
    // okMajor false.
    version.m_major = match.captured(1).toULongLong(&okMajor);
    version.m_minor = match.captured(2).toULongLong(&okMinor);
    version.m_patch = match.captured(3).toULongLong(&okPatch);
    // Numbers beyond 64 bits are not versions anybody ships; refusing them keeps the order exact.
    if (!okMajor || !okMinor || !okPatch)
        return version;
    const QString preRelease = match.captured(4);
    if (!preRelease.isEmpty())
        version.m_preRelease = preRelease.split(QLatin1Char('.'));
    version.m_valid = true;
    return version;
}

int SemanticVersion::compare(const SemanticVersion &a, const SemanticVersion &b)
{
    // Returns 0 when both are invalid, and -1 or 1 when only one is.
    if (!a.m_valid || !b.m_valid)
        return int(a.m_valid) - int(b.m_valid);
    if (a.m_major != b.m_major)
        return a.m_major < b.m_major ? -1 : 1;
    if (a.m_minor != b.m_minor)
        return a.m_minor < b.m_minor ? -1 : 1;
    if (a.m_patch != b.m_patch)
        return a.m_patch < b.m_patch ? -1 : 1;
    // A version without a pre-release ranks higher: "1.0.0-alpha" against "1.0.0" gives 0 - 1 =
    // -1.
    if (a.m_preRelease.isEmpty() || b.m_preRelease.isEmpty())
        return int(a.m_preRelease.isEmpty()) - int(b.m_preRelease.isEmpty());
    const int common = int(qMin(a.m_preRelease.size(), b.m_preRelease.size()));
    for (int i = 0; i < common; ++i) {
        const QString &x = a.m_preRelease.at(i);
        const QString &y = b.m_preRelease.at(i);
        const bool xNumeric = isNumeric(x);
        const bool yNumeric = isNumeric(y);
        int order = 0;
        if (xNumeric && yNumeric)
            order = compareNumericText(x, y);
        else if (xNumeric != yNumeric)
            order = xNumeric ? -1 : 1;
        else
            order = sign(QString::compare(x, y, Qt::CaseSensitive));
        if (order != 0)
            return order;
    }
    // All shared identifiers are equal, so the longer list wins: "alpha" against "alpha.1" gives
    // sign(1 - 2) = -1.
    return sign(int(a.m_preRelease.size()) - int(b.m_preRelease.size()));
}
