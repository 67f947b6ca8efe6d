#pragma once

#include <QString>

// Naming and placement rules for files inside the local root, shared by import, scan,
// delete and mirror. Pure functions of their arguments (the unique-path rule also looks
// at the disk); no state.
class LocalPathRules
{
public:
    static constexpr qint64 kMaxFileBytes = 52428800;   // 50 MiB, inclusive
    static constexpr int kMaxFileNameLength = 180;
    static constexpr int kMaxFolderNameLength = 80;
    static constexpr int kMaxTitleLength = 140;
    static constexpr int kUniquePathCandidates = 100;

    // Trims, replaces characters Windows cannot store with "_", strips trailing dots and
    // spaces, cuts to 180 characters keeping the extension; `fallback` when nothing is left.
    static QString sanitizeFileName(const QString &name, const QString &fallback);

    // The wanted path when free, else stem_2.ext ... stem_100.ext; throws
    // ORVANE_SIGN_LOCAL_FILE_UNIQUE_PATH_EXHAUSTED when all 100 are taken. Creates nothing.
    static QString uniquePath(const QString &wantedPath);
    // "stem_n.ext" in the folder of `path`, the suffix starting at the name's first dot
    // ("a.tar.gz" gives "a_2.tar.gz"). A stem holding "%2" or "%3" (URL-encoded names) stays as
    // it is.
    static QString numberedSibling(const QString &path, int n);

    // Makes `folder` and its parents inside `root`. A folder that is (or would resolve through
    // a link to) a place outside the root is never made and gives OutsideRoot, checked before
    // and after making it; a folder the file system refuses (a plain file in its place, no
    // permission) gives NotMade.
    enum class FolderOutcome { Made, OutsideRoot, NotMade };
    static FolderOutcome makeFolderInside(const QString &root, const QString &folder);

    // `path` relative to `root` with "/" separators, or empty when it lies outside the root
    // (or is the root itself).
    // The identity of an absolute path in the catalogue, the scan and the hash cache: its exact
    // text here, where "a.pdf" and "A.pdf" are two files; folded to lower case on Windows, whose
    // file systems ignore letter case.
    static QString pathKey(const QString &absolutePath);
    static QString relativePath(const QString &root, const QString &path);
    static bool isInsideRoot(const QString &root, const QString &path);
    // isInsideRoot, and the path itself (when it exists) or else its nearest existing
    // ancestor resolves through any symbolic links to the root or below it: reads, writes and
    // deletes never leave the root, whether a link sits in a folder or is the last component.
    static bool staysInsideRoot(const QString &root, const QString &path);

    // Folders and files that the scan never looks at and import copies out of: the signed
    // output folder, the deleted folder, temporary and cache folders, temporary names.
    static bool isExcluded(const QString &relativePath, bool isFolder, const QString &deletedFolderName);

    // Accepted import types, compared with the last suffix lower-cased.
    static bool isAcceptedType(const QString &fileName);
    static bool isAcceptedSuffix(const QString &lowerSuffix);
    // A suffix or name that marks a download in progress or an Office lock file.
    static bool hasTemporaryName(QStringView fileName);

    // The name without its last suffix, trimmed, cut to 140; "Dokumentas" when blank.
    static QString titleFor(const QString &fileName);

private:
    // The nearest existing part of `path`, links resolved, is the root or lies below it.
    static bool resolvesInsideRoot(const QString &root, const QString &path);
};
