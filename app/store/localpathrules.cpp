/*
 * Names files, checks where paths lie, and decides which entries the scan skips, using only its
 * arguments and, for existence and links, the disk. Containment works in two steps: relativePath
 * compares whole path components as text, then resolvesInsideRoot follows links from the path or
 * its nearest existing ancestor to the real place. makeFolderInside runs this check before and
 * after creating folders. uniquePath and numberedSibling only pick free names and reserve nothing,
 * so a caller that creates the file later still has to open it exclusively.
 */
#include "store/localpathrules.h"
#include "base/namecut.h"
#include "failure.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Used by isExcluded when the deleted folder name given is blank; it is the same default
// LocalRoot::deletedFolderName applies.
const QString kDefaultDeletedFolder = QStringLiteral("Istrinta");

// Compared in any case and without surrounding spaces.
bool isTemporaryFolderName(QStringView name)
{
    // Only exact whole names match: "tmp" and " TEMP " do, but "tmpfiles" does not.
    static const QStringList names{
        QStringLiteral("tmp"),      QStringLiteral("temp"),          QStringLiteral(".tmp"),
        QStringLiteral(".temp"),    QStringLiteral("cache"),         QStringLiteral(".cache"),
        QStringLiteral("previews"), QStringLiteral("preview-cache"), QStringLiteral(".orvane-temp"),
    };
    const QStringView trimmed = name.trimmed();
    for (const QString &candidate : names) {
        if (trimmed.compare(candidate, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

}  // namespace

QString LocalPathRules::sanitizeFileName(const QString &name, const QString &fallback)
{
    static const QRegularExpression forbidden(QStringLiteral("[<>:\"/\\\\|?*\\x00-\\x1F]"));
    QString result = name.trimmed();
    result.replace(forbidden, QStringLiteral("_"));
    NameCut::chopTrailingDotsAndSpaces(&result);
    result = NameCut::cutFileName(result, kMaxFileNameLength);
    return result.isEmpty() ? fallback : result;
}

QString LocalPathRules::uniquePath(const QString &wantedPath)
{
    // Example: with a.pdf and a_2.pdf taken, a_3.pdf is returned. The wanted path and the numbers
    // 2 to 100 give 100 names in all.
    if (!QFileInfo::exists(wantedPath))
        return wantedPath;
    for (int n = 2; n <= kUniquePathCandidates; ++n) {
        const QString candidate = numberedSibling(wantedPath, n);
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
    throw orvane::Failure("ORVANE_SIGN_LOCAL_FILE_UNIQUE_PATH_EXHAUSTED");
}

QString LocalPathRules::numberedSibling(const QString &path, int n)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    // The stem ends at the first dot, so ".profile" has an empty stem and becomes "_2.profile".
    const int dot = name.indexOf(QLatin1Char('.'));
    const QString stem = dot < 0 ? name : name.left(dot);
    const QString extension = dot < 0 ? QString() : name.mid(dot);
    // One multi-argument fill: chained arg() calls would read markers inside the stem itself.
    return info.dir().filePath(QStringLiteral("%1_%2%3").arg(stem, QString::number(n), extension));
}

LocalPathRules::FolderOutcome LocalPathRules::makeFolderInside(const QString &root, const QString &folder)
{
    // The root itself is allowed even though relativePath gives nothing for it, which would
    // otherwise count as outside.
    const bool isRoot = QDir::cleanPath(folder) == QDir::cleanPath(root);
    // Checked before making (a linked folder must not get folders made in its target) and after
    // (a link put there meanwhile).
    if (!isRoot && !staysInsideRoot(root, folder))
        return FolderOutcome::OutsideRoot;
    if (!QDir().mkpath(folder))
        return FolderOutcome::NotMade;
    if (!isRoot && !staysInsideRoot(root, folder))
        return FolderOutcome::OutsideRoot;
    return FolderOutcome::Made;
}

QString LocalPathRules::pathKey(const QString &absolutePath)
{
#ifdef Q_OS_WIN
    return absolutePath.toLower();
#else
    return absolutePath;
#endif
}

QString LocalPathRules::relativePath(const QString &root, const QString &path)
{
    // An empty root or path never counts as inside anything.
    if (root.trimmed().isEmpty() || path.trimmed().isEmpty())
        return QString();
    const QString relative = QDir(QFileInfo(root).absoluteFilePath()).relativeFilePath(QFileInfo(path).absoluteFilePath());
    // Compare whole components: a file called "..notes.pdf" is still inside.
    if (relative.isEmpty() || relative == QLatin1String(".") || relative == QLatin1String("..")
        || relative.startsWith(QLatin1String("../")) || QDir::isAbsolutePath(relative))
        return QString();
    return QDir::fromNativeSeparators(relative);
}

bool LocalPathRules::isInsideRoot(const QString &root, const QString &path)
{
    return !relativePath(root, path).isEmpty();
}

bool LocalPathRules::staysInsideRoot(const QString &root, const QString &path)
{
    // The text check alone would accept /r/link/f.pdf even where "link" points outside /r; the
    // resolution step catches that.
    return isInsideRoot(root, path) && resolvesInsideRoot(root, QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

bool LocalPathRules::resolvesInsideRoot(const QString &root, const QString &existingOrNot)
{
    // canonicalFilePath is empty when the root does not exist.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return true;   // no root on disk yet: nothing to escape through
    // The path itself when it exists (a link resolved to its target), else its nearest
    // existing ancestor, with every link in it resolved.
    QString folder = existingOrNot;
    // Example: with only /r on disk, /r/new/sub/f.pdf walks up to /r and passes. With /r/out
    // linking elsewhere, /r/out/f.pdf stops at /r/out, whose target lies outside, and fails.
    while (!QFileInfo::exists(folder)) {
        const QString parent = QFileInfo(folder).absolutePath();
        // The top of the file system is reached without finding anything that exists, so there is
        // nothing to judge by and the path is refused.
        if (parent == folder)
            return false;
        folder = parent;
    }
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    // Equality is allowed here so that a new file directly in the root passes.
    return canonicalFolder == canonicalRoot || isInsideRoot(canonicalRoot, canonicalFolder);
}

// A temporary folder name anywhere in the path excludes the entry, even as the last component, so
// a file named "cache" is excluded too. Only the first component is compared with the signed and
// deleted folder names. Example: "tmp/a.pdf" and "docs/~$r.docx" are excluded, but "docs/~$r.docx"
// is kept when isFolder is true.
bool LocalPathRules::isExcluded(const QString &relativePath, bool isFolder, const QString &deletedFolderName)
{
    // Walked as views of one string: the scan asks this for every entry of the root.
    const QString path = QDir::fromNativeSeparators(relativePath);
    QStringView first;
    QStringView last;
    for (const QStringView component : QStringView(path).tokenize(u'/', Qt::SkipEmptyParts)) {
        if (first.isNull())
            first = component;
        if (isTemporaryFolderName(component))
            return true;
        last = component;
    }
    // An empty path or one made only of separators excludes nothing.
    if (first.isNull())
        return false;
    const QStringView firstName = first.trimmed();
    QString deleted = deletedFolderName.trimmed();
    if (deleted.isEmpty())
        deleted = kDefaultDeletedFolder;
    if (firstName.compare(QLatin1String("pasirasyta"), Qt::CaseInsensitive) == 0
        || firstName.compare(QStringLiteral("pasirašyta"), Qt::CaseInsensitive) == 0
        || firstName.compare(deleted, Qt::CaseInsensitive) == 0)
        return true;
    // Folders skip the temporary-name check, so a folder called "x.download" is still scanned.
    if (isFolder)
        return false;
    return hasTemporaryName(last);
}

bool LocalPathRules::isAcceptedType(const QString &fileName)
{
    // Only the last suffix counts, in any case: "a.tar.PDF" is accepted and "a.pdf.zip" is not.
    return isAcceptedSuffix(QFileInfo(fileName).suffix().toLower());
}

bool LocalPathRules::isAcceptedSuffix(const QString &lowerSuffix)
{
    static const QStringList accepted{
        QStringLiteral("pdf"), QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("odt"),
        QStringLiteral("xls"), QStringLiteral("xlsx"), QStringLiteral("txt"), QStringLiteral("png"),
        QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("adoc"), QStringLiteral("asice"),
    };
    return accepted.contains(lowerSuffix);
}

bool LocalPathRules::hasTemporaryName(QStringView fileName)
{
    static const QStringList endings{
        QStringLiteral(".tmp"),        QStringLiteral(".temp"),     QStringLiteral(".partial"),
        QStringLiteral(".crdownload"), QStringLiteral(".download"),
    };
    // The "~$" prefix is checked on the trimmed name, and the endings are compared ignoring case.
    const QStringView last = fileName.trimmed();
    if (last.startsWith(QLatin1String("~$")))
        return true;
    for (const QString &ending : endings) {
        if (last.endsWith(ending, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QString LocalPathRules::titleFor(const QString &fileName)
{
    // completeBaseName drops only the last suffix, so "a.b.pdf" gives the title "a.b".
    const QString title = QFileInfo(fileName).completeBaseName().trimmed();
    return title.isEmpty() ? QStringLiteral("Dokumentas") : title.left(kMaxTitleLength);
}
