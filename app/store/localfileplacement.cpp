// LocalFilePlacement: what deleting a document does to its files (keep, delete, move to the deleted
// folder), and writing the files of an ADOC/ASiC-E container into the local root.
#include "store/localfileplacement.h"
#include "store/documentcatalogue.h"
#include "store/documentimport.h"
#include "store/localroot.h"
#include "store/localstore.h"
#include "store/localstore_values.h"
#include "store/localstoreconnection.h"

#include "store/localpathrules.h"
#include "base/namecut.h"
#include "sha2digest.h"
#include "failure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlQuery>
#include <QStringList>

using localstore::newId;
using localstore::stringOf;
using localstore::stringOr;

namespace {

// Upper bound on entries in one extraction request; both an empty list and 101 entries fail before
// any file is written.
constexpr int kMaxExtractFiles = 100;

// The path is made absolute and ".." is removed from the text only, without resolving links, so
// checking that the path stays inside the root is left to staysInsideRoot.
QString cleanAbsolute(const QString &path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// path and relativePath say where the file is after the action, which after a move is its new
// place in the deleted folder.
QJsonObject removeResult(const char *status, const QString &path, const QString &relativePath)
{
    return QJsonObject{
        {QStringLiteral("status"), QString::fromLatin1(status)},
        {QStringLiteral("path"), path},
        {QStringLiteral("relativePath"), relativePath},
    };
}

}  // namespace

// Only a file strictly below the resolved root may be touched: a blank path, the root itself, or a
// path that is outside the root or leads out through a link throws before anything changes.
// deletedFileAction then decides what happens: keep_local_files keeps the file, delete_permanently
// removes it, and any other value or no value moves it into the deleted folder.
QJsonObject LocalFilePlacement::removeFile(const QString &path)
{
    const QString root = cleanAbsolute(m_root.resolved());
    const QString absolute = cleanAbsolute(path);
    const QString relative = LocalPathRules::relativePath(root, absolute);
    if (path.trimmed().isEmpty() || relative.isEmpty() || !LocalPathRules::staysInsideRoot(root, absolute))
        throw orvane::Failure("ORVANE_SIGN_PATH_OUTSIDE_ROOT");
    const QFileInfo file(absolute);
    // A link whose target is gone still counts as present, so the link itself is kept, removed or
    // moved.
    if (!file.exists() && !file.isSymLink())
        return removeResult("MISSING", absolute, relative);

    const QString action = stringOf(m_root.deleteSettings(), "deletedFileAction");
    if (action == QLatin1String("keep_local_files"))
        return removeResult("KEPT", absolute, relative);
    if (action == QLatin1String("delete_permanently")) {
        if (!QFile::remove(absolute))
            throw orvane::Failure("ORVANE_SIGN_LOCAL_DELETE_FAILED");
        return removeResult("REMOVED", absolute, relative);
    }
    const QString target = deletedTargetPath(absolute);
    if (!QFile::rename(absolute, target)) {
        // Across file systems rename fails: copy, then delete. A copy whose source cannot be
        // deleted leaves both files and still reports the failure.
        if (!QFile::copy(absolute, target) || !QFile::remove(absolute))
            throw orvane::Failure("ORVANE_SIGN_LOCAL_MOVE_TO_DELETED_FAILED");
    }
    return removeResult("MOVED_TO_DELETED", target, LocalPathRules::relativePath(root, target));
}

// The file's folders are repeated under the deleted folder. Example: /r/a/b/c.pdf becomes
// /r/<deleted folder>/<yyyy-MM>/a/b/c.pdf. The month folder is left out only when
// groupDeletedByMonth is exactly false, and a taken name gets a number such as c_2.pdf.
QString LocalFilePlacement::deletedTargetPath(const QString &absolutePath)
{
    const QString root = cleanAbsolute(m_root.resolved());
    const QJsonObject settings = m_root.deleteSettings();
    const QJsonValue group = settings.value(QLatin1String("groupDeletedByMonth"));
    const bool groupByMonth = group.isBool() ? group.toBool() : true;

    QStringList folders = LocalPathRules::relativePath(root, absolutePath).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!folders.isEmpty())
        folders.removeLast();   // the file name itself
    QDir target(root);
    QString folder = target.filePath(m_root.deletedFolderName());
    if (groupByMonth)
        folder += QLatin1Char('/') + LocalStore::currentTime().toLocalTime().toString(QStringLiteral("yyyy-MM"));
    for (const QString &component : std::as_const(folders)) {
        const QString name =
            NameCut::cut(LocalPathRules::sanitizeFileName(component, QString()), LocalPathRules::kMaxFolderNameLength);
        // A component that cleans to nothing is dropped instead of leaving an empty segment.
        if (!name.isEmpty())
            folder += QLatin1Char('/') + name;
    }
    // Throws the outside-root code when the folder or a link in it leads out of the root, and the
    // move failure code when the folder cannot be made.
    LocalRoot::ensureFolderInside(root, folder, "ORVANE_SIGN_LOCAL_MOVE_TO_DELETED_FAILED");
    const QString fileName =
        LocalPathRules::sanitizeFileName(QFileInfo(absolutePath).fileName(), QStringLiteral("Orvane_dokumentas"));
    return LocalPathRules::uniquePath(QDir(folder).filePath(fileName));
}

// Each distinct path recorded in local_versions goes through removeFile, and only then is the
// document row deleted. If removeFile throws (a path outside the root, a failed delete or move),
// the row stays and files already handled stay where they were left.
QJsonObject LocalFilePlacement::deleteLocalDocument(const QString &documentId)
{
    if (m_catalogue.getDocument(documentId).isEmpty())
        throw orvane::Failure("ORVANE_SIGN_LOCAL_DOCUMENT_NOT_FOUND");
    const QStringList paths = m_db.rows(QStringLiteral("SELECT path FROM local_versions WHERE document_id = ?"),
                                        {documentId}, [](const QSqlQuery &query) { return query.value(0).toString(); });
    QSet<QString> handled;
    for (const QString &path : paths) {
        if (path.trimmed().isEmpty())
            continue;
        const QString absolute = cleanAbsolute(path);
        // Versions that share one file, or on Windows differ only in letter case, are handled
        // once; otherwise the second would find the file MISSING after it was moved or deleted.
        if (handled.contains(LocalPathRules::pathKey(absolute)))
            continue;
        handled.insert(LocalPathRules::pathKey(absolute));
        removeFile(absolute);
    }
    m_db.run(QStringLiteral("DELETE FROM local_documents WHERE id = ?"), {documentId});
    return QJsonObject{{QStringLiteral("deleted"), true}, {QStringLiteral("documentId"), documentId}};
}

// Each entry becomes a new file directly in the root folder, with a registered handle. Entries are
// handled one at a time, so a failing entry throws after earlier files are already on disk and
// registered.
QJsonObject LocalFilePlacement::extractAdocFiles(const QJsonObject &request)
{
    const QJsonArray entries = request.value(QLatin1String("files")).toArray();
    if (entries.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_ADOC_EXTRACT_FILES_REQUIRED");
    if (entries.size() > kMaxExtractFiles)
        throw orvane::Failure("ORVANE_SIGN_ADOC_EXTRACT_TOO_MANY_FILES");

    const QString root = cleanAbsolute(m_root.resolved());
    QJsonArray written;
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        const QString name = LocalPathRules::sanitizeFileName(stringOr(entry, "filename", QStringLiteral("dokumentas.pdf")),
                                                              QStringLiteral("Orvane_dokumentas"));
        // Names are checked against the disk as it is at that moment, so two entries both named
        // a.pdf become a.pdf and a_2.pdf, because the first is written before the second is named.
        const QString target = LocalPathRules::uniquePath(QDir(root).filePath(name));
        const QString relative = LocalPathRules::relativePath(root, target);
        if (relative.isEmpty() || !LocalPathRules::staysInsideRoot(root, target))
            throw orvane::Failure("ORVANE_SIGN_PATH_OUTSIDE_ROOT");

        // Strict: text that is not Base64 must not become a few junk bytes written as a file.
        const QString encoded = stringOf(entry, "content_b64");
        const QByteArray::FromBase64Result decoded =
            QByteArray::fromBase64Encoding(encoded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || encoded.size() != encoded.toLatin1().size())
            throw orvane::Failure("ORVANE_SIGN_ADOC_EXTRACT_INVALID_BASE64");
        const QByteArray &content = decoded.decoded;
        // Empty content is refused. The size limit is inclusive: exactly 52428800 bytes pass.
        if (content.isEmpty())
            throw orvane::Failure("ORVANE_SIGN_ADOC_EXTRACT_EMPTY_FILE");
        if (content.size() > LocalPathRules::kMaxFileBytes)
            throw orvane::Failure("ORVANE_SIGN_ADOC_EXTRACT_FILE_TOO_LARGE");
        const QString sha256 = QString::fromStdString(
            orvane::Sha2Digest::hexOf(orvane::Sha2Algorithm::Sha256, content.constData(), std::size_t(content.size())));
        // sha256 is optional: a blank value skips the check, and otherwise it is compared trimmed
        // and lower-cased, so an upper-case hex digest still matches.
        const QString expected = stringOf(entry, "sha256").trimmed().toLower();
        if (!expected.isEmpty() && expected != sha256)
            throw orvane::Failure("ORVANE_SIGN_ADOC_EXTRACT_HASH_MISMATCH");

        // Creates the root folder when it does not exist yet.
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile file(target);
        // NewOnly is O_EXCL: a file (or link) that appeared since the name was chosen fails.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw orvane::Failure("ORVANE_SIGN_ADOC_EXTRACT_WRITE_FAILED");
        // A short write or a failed flush removes the partial file, so no truncated file stays
        // under the chosen name.
        if (file.write(content) != content.size() || !file.flush()) {
            file.close();
            file.remove();
            throw orvane::Failure("ORVANE_SIGN_ADOC_EXTRACT_WRITE_FAILED");
        }
        file.close();

        const QString handleId = newId();
        m_import.rememberPath(handleId, target);
        m_import.registerFileHandle(handleId, target);
        // The id is the handle just registered. mimeType comes from the entry when given, and
        // otherwise Qt's MIME database detects it for the written file.
        written.append(QJsonObject{
            {QStringLiteral("id"), handleId},
            {QStringLiteral("name"), QFileInfo(target).fileName()},
            {QStringLiteral("size"), qint64(content.size())},
            {QStringLiteral("sha256"), sha256},
            {QStringLiteral("relativePath"), relative},
            {QStringLiteral("mimeType"), stringOr(entry, "mime_type", m_root.mimeTypeOf(target))},
        });
    }
    // Reports the root as configured, not the link-resolved form the paths were checked against.
    return QJsonObject{{QStringLiteral("root"), m_root.configured()}, {QStringLiteral("files"), written}};
}
