/*
 * Decides whether a file may be previewed. Its lower-cased suffix must appear in the allow-list
 * table, and its first bytes must carry that format's signature; text passes with any bytes. A
 * passing verdict carries the kind and the content type to serve, with the charset of text taken
 * from a byte order mark. A failing verdict carries only a readable reason. The path overload
 * reads the head from disk and hands it to the name overload.
 */
#include "inertcontent.h"

#include <QFile>
#include <QFileInfo>

namespace {

struct AllowedType
{
    const char *suffix;
    InertContent::Kind kind;
    const char *contentType;
    const char *what;   // for the refusal of a file that is not what its name says
};

// judge() takes the first entry whose suffix equals the file's, and each suffix appears once; the
// order also sets the order of allowedSuffixes().
const AllowedType kAllowed[] = {
    {"pdf", InertContent::Kind::Pdf, "application/pdf", "a PDF document"},
    {"png", InertContent::Kind::Image, "image/png", "a PNG picture"},
    {"jpg", InertContent::Kind::Image, "image/jpeg", "a JPEG picture"},
    {"jpeg", InertContent::Kind::Image, "image/jpeg", "a JPEG picture"},
    {"gif", InertContent::Kind::Image, "image/gif", "a GIF picture"},
    {"bmp", InertContent::Kind::Image, "image/bmp", "a BMP picture"},
    {"txt", InertContent::Kind::Text, "text/plain", "plain text"},
};

// Whether the first bytes are those of the type the suffix names.
bool headMatches(const QString &suffix, const QByteArray &head)
{
    if (suffix == QLatin1String("pdf"))
        return head.contains("%PDF-");   // a PDF reader accepts the header anywhere in the first KiB
    if (suffix == QLatin1String("png"))
        return head.startsWith("\x89PNG\r\n\x1a\n");
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return head.startsWith("\xFF\xD8\xFF");
    if (suffix == QLatin1String("gif"))
        return head.startsWith("GIF87a") || head.startsWith("GIF89a");
    if (suffix == QLatin1String("bmp"))
        return head.startsWith("BM");
    return true;   // text is text, whatever its bytes
}

QByteArray textContentType(const QByteArray &head)
{
    // Without a UTF-16 byte order mark, text is served as UTF-8, whatever its real encoding.
    if (head.startsWith("\xFF\xFE"))
        return QByteArrayLiteral("text/plain; charset=utf-16le");
    if (head.startsWith("\xFE\xFF"))
        return QByteArrayLiteral("text/plain; charset=utf-16be");
    return QByteArrayLiteral("text/plain; charset=utf-8");
}

InertContent::Verdict refused(const QString &reason)
{
    InertContent::Verdict verdict;
    verdict.reason = reason;
    return verdict;
}

}  // namespace

const QStringList &InertContent::allowedSuffixes()
{
    // Built once on the first call, in table order, and shared after that.
    static const QStringList suffixes = [] {
        QStringList list;
        for (const AllowedType &type : kAllowed)
            list << QLatin1String(type.suffix);
        return list;
    }();
    return suffixes;
}

InertContent::Verdict InertContent::judge(const QString &fileName, const QByteArray &head)
{
    // QFileInfo::suffix() takes what follows the last dot, so "report.tar.PNG" yields "png".
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    for (const AllowedType &type : kAllowed) {
        if (suffix != QLatin1String(type.suffix))
            continue;
        // The head is cut to kHeadBytes here, so a longer buffer from the caller cannot let a late
        // PDF header pass.
        if (!headMatches(suffix, head.left(kHeadBytes)))
            return refused(QStringLiteral("The file %1 is not %2.").arg(QFileInfo(fileName).fileName(),
                                                                        QLatin1String(type.what)));
        Verdict verdict;
        verdict.kind = type.kind;
        verdict.contentType = type.kind == Kind::Text ? textContentType(head) : QByteArray(type.contentType);
        return verdict;
    }
    return refused(suffix.isEmpty() ? QStringLiteral("No preview for files of type (no extension).")
                                    : QStringLiteral("No preview for files of type .%1.").arg(suffix));
}

InertContent::Verdict InertContent::judge(const QString &path)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return refused(QStringLiteral("File not found or not readable: %1").arg(path));
    return judge(path, file.read(kHeadBytes));
}
