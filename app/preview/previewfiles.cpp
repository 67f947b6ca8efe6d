/*
 * Names the preview files on disk and maps them to and from the preview URL scheme. Cache PDFs are
 * named by the SHA-256 of a key text: either a file's path, size and modification time, or its
 * content hash and suffix. A file outside the previews folder is first copied into the "served"
 * folder under a name derived from its identity, so a URL path is always relative to the previews
 * folder; resolveHostPath maps such a path back, refusing any that could step outside.
 */
#include "preview/previewfiles.h"

#include "state/appstate.h"
#include "store/localpathrules.h"
#include "base/namecut.h"

#include "failure.h"
#include "sha2digest.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QUuid>

namespace {

// The lowercase hex SHA-256 of the text's UTF-8 bytes.
QString sha256Hex(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return QString::fromStdString(
        orvane::Sha2Digest::hexOf(orvane::Sha2Algorithm::Sha256, bytes.constData(), std::size_t(bytes.size())));
}

// "path|size|mtime-in-ms": an edited or replaced file gets new text, hence new cache and served
// names.
QString identityText(const QFileInfo &file)
{
    return QStringLiteral("%1|%2|%3")
        .arg(QDir::cleanPath(file.absoluteFilePath()))
        .arg(file.size())
        .arg(file.lastModified().toMSecsSinceEpoch());
}

// Copies under a temporary name and renames: a copy cut short is never served. Another
// preparation that made the same copy first is as good as this one's. Empty, or why not.
QString copyOnce(const QString &source, const QString &copy)
{
    // The temporary name is unique per call and in the same folder as the copy, so concurrent
    // preparations never share it and the rename stays on one file system.
    const QString folder = QFileInfo(copy).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("Cannot create the folder %1.").arg(folder);
    const QString temporary =
        folder + QLatin1String("/.served-") + QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1String(".partial");
    QFile original(source);
    if (!original.copy(temporary))
        return QStringLiteral("Cannot copy %1 for the preview: %2").arg(source, original.errorString());
    // QFile::rename does not overwrite, so when another preparation finished first this fails, the
    // existing copy counts as success, and the leftover temporary is removed.
    const bool renamed = QFile::rename(temporary, copy);
    QFile::remove(temporary);
    if (renamed || QFileInfo::exists(copy))
        return QString();
    return QStringLiteral("Cannot create %1.").arg(copy);
}

}  // namespace

QString PreviewFiles::previewsFolder() { return AppState::appStateDirectory() + QLatin1String("/previews"); }

QString PreviewFiles::cacheFolder() { return previewsFolder() + QLatin1String("/cache"); }

QString PreviewFiles::servedFolder() { return previewsFolder() + QLatin1String("/served"); }

QString PreviewFiles::sanitizeFileName(const QString &name)
{
    return LocalPathRules::sanitizeFileName(name, QLatin1String(kDefaultStoredName));
}

QString PreviewFiles::prefixedName(const QString &prefix, const QString &name)
{
    // Room is counted in UTF-8 bytes: a 25-character ASCII prefix (24 hex digits and '-') leaves
    // kFileSystemNameBytes - 25 bytes for the cut name.
    const int room = NameCut::kFileSystemNameBytes - int(prefix.toUtf8().size());
    return prefix + NameCut::cutFileName(sanitizeFileName(name), LocalPathRules::kMaxFileNameLength, room);
}

QString PreviewFiles::officeKind(const QString &fileName)
{
    // Lowercased, so "Deck.PPTX" is "powerpoint"; any other suffix gives an empty kind.
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix == QLatin1String("doc") || suffix == QLatin1String("docx"))
        return QStringLiteral("word");
    if (suffix == QLatin1String("xls") || suffix == QLatin1String("xlsx"))
        return QStringLiteral("excel");
    if (suffix == QLatin1String("ppt") || suffix == QLatin1String("pptx"))
        return QStringLiteral("powerpoint");
    return QString();
}

QString PreviewFiles::cacheKeyText(const QFileInfo &source)
{
    return QLatin1String("office-preview-v1|") + identityText(source);
}

QString PreviewFiles::cachePathFor(const QFileInfo &source)
{
    return cachePathForKey(cacheKeyText(source));
}

QString PreviewFiles::contentCacheKeyText(const QString &sha256, const QString &fileName)
{
    // The path is left out, so the same bytes under two names with one suffix share a cache file;
    // a different suffix keeps them apart, since the suffix chooses the import filter.
    return QStringLiteral("office-preview-content-v1|%1|%2").arg(QFileInfo(fileName).suffix().toLower(), sha256);
}

QString PreviewFiles::cachePathForKey(const QString &keyText)
{
    // Any key text maps to one fixed-length name: 64 hex digits plus ".pdf".
    return cacheFolder() + QLatin1Char('/') + sha256Hex(keyText) + QLatin1String(".pdf");
}

void PreviewFiles::markUsed(const QString &path)
{
    // Only the modification time changes; a file that cannot be opened is left as it is.
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        file.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
}

QString PreviewFiles::servedCopyPath(const QFileInfo &file)
{
    // The first 24 hex digits of the identity hash, then the file's own cut, sanitized name.
    return servedFolder() + QLatin1Char('/')
        + prefixedName(sha256Hex(identityText(file)).left(24) + QLatin1Char('-'), file.fileName());
}

QString PreviewFiles::previewUrlFor(const QString &path)
{
    const QString previews = previewsFolder();
    const QFileInfo file(path);
    QString relative = QDir(previews).relativeFilePath(QDir::cleanPath(file.absoluteFilePath()));
    // A path outside the previews folder, or on another root, is served through its copy; an
    // existing copy is reused and has its time refreshed.
    if (relative.startsWith(QLatin1String("..")) || QDir::isAbsolutePath(relative)) {
        const QString copy = servedCopyPath(file);
        if (QFileInfo::exists(copy)) {
            markUsed(copy);
        } else if (const QString error = copyOnce(path, copy); !error.isEmpty()) {
            // Failing to make the copy throws instead of giving a URL that could not be served.
            throw orvane::Failure("ORVANE_SIGN_PREVIEW_WRITE_FAILED", error.toStdString());
        }
        relative = QDir(previews).relativeFilePath(copy);
    }
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QLatin1String(kPreviewHost));
    // The relative path becomes the URL path and is percent-encoded by FullyEncoded.
    url.setPath(QLatin1Char('/') + relative);
    return url.toString(QUrl::FullyEncoded);
}

QString PreviewFiles::resolveHostPath(const QString &previewsFolder, const QString &decodedUrlPath)
{
    // The path must start with '/' and have no NUL and no backslash.
    if (!decodedUrlPath.startsWith(QLatin1Char('/')) || decodedUrlPath.contains(QChar(0))
        || decodedUrlPath.contains(QLatin1Char('\\')))
        return QString();
    const QStringList parts = decodedUrlPath.mid(1).split(QLatin1Char('/'));
    for (const QString &part : parts) {
        // Every segment must be non-empty and neither "." nor "..", so "/cache//a.pdf" and a
        // trailing '/' are refused, while "/cache/a.pdf" maps to "<root>/cache/a.pdf".
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return QString();
    }
    const QString root = QDir::cleanPath(QFileInfo(previewsFolder).absoluteFilePath());
    const QString path = root + QLatin1Char('/') + parts.join(QLatin1Char('/'));
    // A last check that the joined path stays under the root; an empty result means refused.
    if (!LocalPathRules::staysInsideRoot(root, path))
        return QString();
    return path;
}
