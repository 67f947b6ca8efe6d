#pragma once

#include <QString>

class QFileInfo;

// Where previews live and how files there are named and addressed. With A the application
// data folder: A/previews holds downloaded documents, A/previews/cache the Office exports
// (named by the cache key), A/previews/served copies of files from elsewhere that were given a
// preview URL. The page reaches A/previews as https://<kPreviewHost>/<relative path>.
// Pure functions of their arguments and the disk; previewUrlFor throws orvane::Failure.
class PreviewFiles
{
public:
    static QString previewsFolder();
    static QString cacheFolder();
    static QString servedFolder();

    // Trim, characters Windows cannot store become "_", no trailing dots or spaces, at most
    // 180 characters (the extension kept); "Orvane_dokumentas" when nothing is left.
    static QString sanitizeFileName(const QString &name);
    // `prefix` + the sanitised name, the name cut (its extension kept) so that the whole fits
    // in one file-system name.
    static QString prefixedName(const QString &prefix, const QString &name);

    // "word", "excel", "powerpoint" or empty, by the file's last suffix in lower case.
    static QString officeKind(const QString &fileName);

    // A local file's export: "office-preview-v1|<absolute path>|<size>|<modified ms>".
    static QString cacheKeyText(const QFileInfo &source);
    static QString cachePathFor(const QFileInfo &source);
    // A downloaded document's export, by its content, so the same bytes export once however
    // often they are downloaded: "office-preview-content-v1|<suffix>|<SHA-256 of the bytes>"
    // (the suffix picks the import filter, so it is part of the key).
    static QString contentCacheKeyText(const QString &sha256, const QString &fileName);
    // A/previews/cache/<SHA-256 of the key text>.pdf
    static QString cachePathForKey(const QString &keyText);
    // Marks a cached export or served copy as just used (its modification time), so the
    // sweep's least-recently-used order and age limit spare it.
    static void markUsed(const QString &path);

    // A/previews/served/<first 24 hex of SHA-256 of "path|size|modified ms">-<sanitised name>.
    static QString servedCopyPath(const QFileInfo &file);

    // The URL on the preview host for a file; a file outside A/previews is copied into
    // A/previews/served first (atomically, once). Throws ORVANE_SIGN_PREVIEW_WRITE_FAILED when
    // that copy cannot be made (a plain file URL would be refused by the page's frame).
    static QString previewUrlFor(const QString &path);
    // The file under A/previews that a preview-host URL path names, or empty when the path
    // is malformed, climbs out of the folder or reaches outside it through a link.
    static QString resolveHostPath(const QString &previewsFolder, const QString &decodedUrlPath);

    static constexpr const char *kPreviewHost = "previews.orvane-sign.invalid";
    static constexpr const char *kDefaultDisplayName = "orvane-sign-preview.pdf";
    static constexpr const char *kDefaultStoredName = "Orvane_dokumentas";
};
