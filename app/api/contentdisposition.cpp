/*
 * Turns a Content-Disposition header into one file name that can be used on its own. The extended
 * UTF-8 form is tried first and percent-decoded, and the plain quoted or bare form is tried
 * second. Either result goes through the same sanitising steps, which return the default name
 * whenever nothing usable is left.
 */
#include "api/contentdisposition.h"

#include "base/namecut.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

constexpr int kMaxFileNameLength = 180;

} // namespace

QString sanitizeDownloadFileName(const QString &name)
{
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    static const QRegularExpression queryOrFragment(QStringLiteral("[?#]"));
    static const QRegularExpression forbidden(QStringLiteral("[<>:\"/\\\\|?*\\x00-\\x1F]"));

    // Splitting on both slash kinds and keeping the last part drops any folders: "a/b\\c.pdf"
    // gives "c.pdf", and a name made only of separators gives the default name.
    const QStringList parts = name.split(separators, Qt::SkipEmptyParts);
    QString result = parts.isEmpty() ? QString::fromLatin1(kDefaultDownloadFileName) : parts.last();
    const int cut = int(result.indexOf(queryOrFragment));
    if (cut >= 0)
        result.truncate(cut);
    result.replace(forbidden, QStringLiteral("_"));
    NameCut::chopTrailingDotsAndSpaces(&result);
    result = NameCut::cutFileName(result, kMaxFileNameLength);
    // Dots and spaces are chopped before the length cut, so a name made only of forbidden-free
    // dots or spaces can end empty and falls back to the default.
    return result.isEmpty() ? QString::fromLatin1(kDefaultDownloadFileName) : result;
}

QString downloadFileNameFromContentDisposition(const QString &header)
{
    static const QRegularExpression extended(QStringLiteral("filename\\*\\s*=\\s*UTF-8''([^;]+)"),
                                             QRegularExpression::CaseInsensitiveOption);
    // The optional opening quote is captured and \1 demands the same closing one, so filename="a
    // b.pdf" yields "a b.pdf" and filename=x.pdf; yields "x.pdf".
    static const QRegularExpression plain(QStringLiteral("filename\\s*=\\s*(\"?)([^\";]+)\\1"),
                                          QRegularExpression::CaseInsensitiveOption);

    const QRegularExpressionMatch extendedMatch = extended.match(header);
    if (extendedMatch.hasMatch()) {
        QString encoded = extendedMatch.captured(1).trimmed();
        // Quotes left inside the extended value are dropped before it is percent-decoded.
        encoded.remove(QLatin1Char('"'));
        return sanitizeDownloadFileName(QUrl::fromPercentEncoding(encoded.toUtf8()));
    }
    const QRegularExpressionMatch plainMatch = plain.match(header);
    if (plainMatch.hasMatch())
        return sanitizeDownloadFileName(plainMatch.captured(2));
    return QString();
}
