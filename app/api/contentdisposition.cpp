#include "contentdisposition.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

constexpr int kMaxFileNameLength = 180;

void chopTrailingDotsAndSpaces(QString *text)
{
    while (text->endsWith(QLatin1Char('.')) || text->endsWith(QLatin1Char(' ')))
        text->chop(1);
}

} // namespace

QString sanitizeDownloadFileName(const QString &name)
{
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    static const QRegularExpression queryOrFragment(QStringLiteral("[?#]"));
    static const QRegularExpression forbidden(QStringLiteral("[<>:\"/\\\\|?*\\x00-\\x1F]"));

    const QStringList parts = name.split(separators, Qt::SkipEmptyParts);
    QString result = parts.isEmpty() ? QString::fromLatin1(kDefaultDownloadFileName) : parts.last();
    const int cut = int(result.indexOf(queryOrFragment));
    if (cut >= 0)
        result.truncate(cut);
    result.replace(forbidden, QStringLiteral("_"));
    chopTrailingDotsAndSpaces(&result);
    if (result.size() > kMaxFileNameLength) {
        // Never leave half of a surrogate pair at the end, nor a dot or space that the cut exposed
        // (Windows drops those silently, so the file would not be found under its name).
        const bool splitsPair = result.at(kMaxFileNameLength - 1).isHighSurrogate();
        result.truncate(splitsPair ? kMaxFileNameLength - 1 : kMaxFileNameLength);
        chopTrailingDotsAndSpaces(&result);
    }
    return result.isEmpty() ? QString::fromLatin1(kDefaultDownloadFileName) : result;
}

QString downloadFileNameFromContentDisposition(const QString &header)
{
    static const QRegularExpression extended(QStringLiteral("filename\\*\\s*=\\s*UTF-8''([^;]+)"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression plain(QStringLiteral("filename\\s*=\\s*(\"?)([^\";]+)\\1"),
                                          QRegularExpression::CaseInsensitiveOption);

    const QRegularExpressionMatch extendedMatch = extended.match(header);
    if (extendedMatch.hasMatch()) {
        QString encoded = extendedMatch.captured(1).trimmed();
        encoded.remove(QLatin1Char('"'));
        return sanitizeDownloadFileName(QUrl::fromPercentEncoding(encoded.toUtf8()));
    }
    const QRegularExpressionMatch plainMatch = plain.match(header);
    if (plainMatch.hasMatch())
        return sanitizeDownloadFileName(plainMatch.captured(2));
    return QString();
}
