#pragma once

#include <QString>

class QFileInfo;

// Where previews live and how files there are named and addressed. With A the application
// data folder: A/previews holds downloaded documents, A/previews/cache the Office exports
// (named by the cache key), A/previews/served copies of files from elsewhere that were given a
// preview URL. The page reaches A/previews as https://<kPreviewHost>/<relative path>.
class PreviewFiles
{
public:
    static QString previewsFolder();
    static QString cacheFolder();
    static QString servedFolder();

    // Trim, characters Windows cannot store become "_", no trailing dots or spaces, at most
    // 180 characters; "Orvane_dokumentas" when nothing is left.
    static QString sanitizeFileName(const QString &name);

    // "word", "excel", "powerpoint" or empty, by the file's last suffix in lower case.
    static QString officeKind(const QString &fileName);

    // "office-preview-v1|<absolute path>|<size>|<modified ms>"; its SHA-256 names the export.
    static QString cacheKeyText(const QFileInfo &source);
    static QString cachePathFor(const QFileInfo &source);

    // A/previews/served/<first 24 hex of SHA-256 of "path|size|modified ms">-<sanitised name>.
    static QString servedCopyPath(const QFileInfo &file);

    // The URL on the preview host for a file; a file outside A/previews is copied into
    // A/previews/served first (atomically, once). When that copy fails the URL is the file's
    // plain local URL.
    static QString previewUrlFor(const QString &path);
    // The file under A/previews that a preview-host URL path names, or empty when the path
    // is malformed, climbs out of the folder or reaches outside it through a link.
    static QString resolveHostPath(const QString &previewsFolder, const QString &decodedUrlPath);

    static constexpr const char *kPreviewHost = "previews.orvane-sign.invalid";
    static constexpr const char *kDefaultDisplayName = "orvane-sign-preview.pdf";
    static constexpr const char *kDefaultStoredName = "Orvane_dokumentas";
};
