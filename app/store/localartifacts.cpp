// LocalArtifacts: the record of written artifacts, where an artifact lies on this computer,
// removing artifacts and showing them in the file manager.
#include "store/localartifacts.h"
#include "store/localfileplacement.h"
#include "store/localroot.h"
#include "store/localstore_values.h"
#include "store/localstoreconnection.h"
#include "store/mirrorqueue.h"

#include "store/filereveal.h"
#include "store/localpathrules.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

using localstore::nowText;
using localstore::nullableText;
using localstore::stringOf;
using localstore::stringOr;
using localstore::text;

namespace {

const QString kNotAvailable = QStringLiteral("ORVANE_SIGN_LOCAL_ARTIFACT_NOT_AVAILABLE");
const QString kNotAvailableMessage = QStringLiteral("The exact local artifact is not available.");

QString cleanAbsolute(const QString &path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

}  // namespace

void LocalArtifacts::recordArtifact(const QJsonObject &record)
{
    const QString path = cleanAbsolute(stringOf(record, "path"));
    m_db.run(QStringLiteral("INSERT INTO local_artifacts (artifact_id, path, relative_path, sha256, kind, document_id, "
                       "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(artifact_id) DO UPDATE SET "
                       "path = excluded.path, relative_path = excluded.relative_path, sha256 = excluded.sha256, "
                       "kind = excluded.kind, document_id = excluded.document_id, updated_at = excluded.updated_at"),
        {text(stringOf(record, "artifactId")), path, text(LocalPathRules::relativePath(m_root.resolved(), path)),
         nullableText(stringOf(record, "sha256")), stringOr(record, "kind", QStringLiteral("other")),
         nullableText(stringOf(record, "documentId")), nowText()});
}

QJsonObject LocalArtifacts::checkArtifactCandidate(const QString &artifactId, const QString &path,
                                               const QString &relativePath, const QString &kind, const QString &source,
                                               const QString &failingStatus, bool *found)
{
    *found = false;
    QJsonObject candidate{
        {QStringLiteral("artifactId"), artifactId},
        {QStringLiteral("status"), failingStatus},
        {QStringLiteral("relativePath"), QDir::fromNativeSeparators(relativePath)},
        {QStringLiteral("kind"), kind},
        {QStringLiteral("resolutionSource"), source},
    };
    if (path.isEmpty())
        return candidate;
    const QString root = m_root.resolved();
    const QString absolute = cleanAbsolute(path);
    const bool inside = LocalPathRules::staysInsideRoot(root, absolute);
    candidate.insert(QStringLiteral("path"), absolute);
    if (relativePath.isEmpty() && inside)
        candidate.insert(QStringLiteral("relativePath"), LocalPathRules::relativePath(root, absolute));
    const QFileInfo file(absolute);
    if (inside && file.isFile() && file.size() > 0) {
        candidate.insert(QStringLiteral("status"), QStringLiteral("LOCAL"));
        *found = true;
        return candidate;
    }
    candidate.insert(QStringLiteral("reason"), inside ? QStringLiteral("FILE_NOT_FOUND") : QStringLiteral("OUTSIDE_LOCAL_ROOT"));
    candidate.insert(QStringLiteral("status"), QStringLiteral("MISSING"));
    return candidate;
}

QJsonObject LocalArtifacts::artifactStatus(const QString &artifactId, const QString &expectedRelativePath,
                                       const QString &serverDocumentId)
{
    if (artifactId.isEmpty() && expectedRelativePath.isEmpty() && serverDocumentId.isEmpty())
        return QJsonObject{{QStringLiteral("artifactId"), QString()}, {QStringLiteral("status"), QStringLiteral("UNKNOWN")}};

    QJsonArray unresolved;
    bool found = false;
    // Returns true when the candidate is the answer; otherwise remembers it as unresolved.
    auto check = [&](const QString &path, const QString &relativePath, const QString &kind, const char *source,
                     const QString &failingStatus, QJsonObject *answer) {
        *answer = checkArtifactCandidate(artifactId, path, relativePath, kind, QString::fromLatin1(source), failingStatus,
                                         &found);
        if (!found)
            unresolved.append(*answer);
        return found;
    };
    QJsonObject answer;

    const QJsonObject artifact =
        m_db.firstRow(QStringLiteral("SELECT * FROM local_artifacts WHERE artifact_id = ?"), {artifactId});
    if (!artifact.isEmpty()
        && check(stringOf(artifact, "path"), stringOf(artifact, "relative_path"), stringOf(artifact, "kind"),
                 "local_artifact", QStringLiteral("MISSING"), &answer))
        return answer;

    const QJsonObject queued = m_queue.getMirrorItem(artifactId);
    if (!queued.isEmpty()
        && check(stringOf(queued, "local_path"), stringOf(queued, "relative_path"), stringOf(queued, "output_kind"),
                 "mirror_queue", stringOr(queued, "status", QStringLiteral("UNKNOWN")), &answer))
        return answer;

    const QJsonObject serverVersion = m_db.firstRow(QStringLiteral("SELECT path, relative_path, kind FROM local_versions "
                                                              "WHERE server_version_id = ? ORDER BY created_at DESC LIMIT 1"),
                                               {artifactId});
    if (!serverVersion.isEmpty()
        && check(stringOf(serverVersion, "path"), stringOf(serverVersion, "relative_path"), stringOf(serverVersion, "kind"),
                 "server_version", QStringLiteral("MISSING"), &answer))
        return answer;

    if (!serverDocumentId.isEmpty()) {
        const QJsonObject current = m_db.firstRow(
            QStringLiteral("SELECT v.path, v.relative_path, v.kind FROM local_documents d JOIN local_versions v "
                           "ON v.id = d.current_version_id WHERE d.server_document_id = ? AND (? = '' OR "
                           "v.server_version_id = ?) ORDER BY d.updated_at DESC LIMIT 1"),
            {serverDocumentId, text(artifactId), text(artifactId)});
        if (!current.isEmpty()
            && check(stringOf(current, "path"), stringOf(current, "relative_path"), stringOf(current, "kind"),
                     "server_document", QStringLiteral("MISSING"), &answer))
            return answer;
    }

    if (!expectedRelativePath.isEmpty()) {
        const QString relative = QDir::fromNativeSeparators(expectedRelativePath);
        if (check(QDir(m_root.resolved()).filePath(relative), relative, QString(), "expected_relative_path",
                  QStringLiteral("UNKNOWN"), &answer))
            return answer;
    }

    QJsonObject result = unresolved.isEmpty()
        ? QJsonObject{{QStringLiteral("artifactId"), artifactId}, {QStringLiteral("status"), QStringLiteral("UNKNOWN")}}
        : unresolved.first().toObject();
    result.insert(QStringLiteral("unresolvedCandidates"), unresolved);
    return result;
}

QJsonObject LocalArtifacts::removeArtifact(const QString &artifactId)
{
    const QJsonObject status = artifactStatus(artifactId, QString(), QString());
    const QString path = stringOf(status, "path");
    if (stringOf(status, "status") != QLatin1String("LOCAL") || path.isEmpty())
        return status;
    QJsonObject result = m_placement.removeFile(path);
    m_db.run(QStringLiteral("DELETE FROM local_artifacts WHERE artifact_id = ?"), {artifactId});
    result.insert(QStringLiteral("artifactId"), artifactId);
    result.insert(QStringLiteral("kind"), status.value(QLatin1String("kind")));
    return result;
}

QJsonObject LocalArtifacts::removeDocumentArtifacts(const QString &documentId, const QString &artifactId)
{
    const QJsonArray ids = m_db.rowList(QStringLiteral("SELECT artifact_id FROM local_artifacts WHERE document_id = ? "
                                                  "OR artifact_id = ?"),
                                   {text(documentId), text(artifactId)});
    int removed = 0;
    int movedToDeleted = 0;
    int kept = 0;
    int missing = 0;
    QJsonArray artifacts;
    for (const QJsonValue &value : ids) {
        const QJsonObject result = removeArtifact(stringOf(value.toObject(), "artifact_id"));
        const QString status = stringOf(result, "status");
        removed += status == QLatin1String("REMOVED");
        movedToDeleted += status == QLatin1String("MOVED_TO_DELETED");
        kept += status == QLatin1String("KEPT");
        missing += status == QLatin1String("MISSING");
        artifacts.append(result);
    }
    return QJsonObject{
        {QStringLiteral("documentId"), documentId},
        {QStringLiteral("removed"), removed},
        {QStringLiteral("movedToDeleted"), movedToDeleted},
        {QStringLiteral("kept"), kept},
        {QStringLiteral("missing"), missing},
        {QStringLiteral("artifacts"), artifacts},
    };
}

QJsonObject LocalArtifacts::revealFile(const QString &path)
{
    const FileReveal::Result result = FileReveal::reveal(path);
    QJsonObject reveal{
        {QStringLiteral("ok"), result.ok},
        {QStringLiteral("selected"), result.selected},
        {QStringLiteral("nativeError"), qint64(result.nativeError)},
        {QStringLiteral("nativeErrorText"), result.nativeErrorText},
    };
    if (!result.ok) {
        reveal.insert(QStringLiteral("error"), result.error);
        reveal.insert(QStringLiteral("message"), result.message);
    }
    return reveal;
}

QJsonObject LocalArtifacts::openArtifactFolder(const QString &artifactId, const QString &expectedRelativePath,
                                           const QString &serverDocumentId)
{
    const QJsonObject status = artifactStatus(artifactId, expectedRelativePath, serverDocumentId);
    const QString path = stringOf(status, "path");
    const QFileInfo file(path);
    const bool local = stringOf(status, "status") == QLatin1String("LOCAL") && !path.isEmpty()
        && LocalPathRules::staysInsideRoot(m_root.resolved(), path) && file.isFile();
    if (!local) {
        return QJsonObject{
            {QStringLiteral("opened"), false},
            {QStringLiteral("error"), kNotAvailable},
            {QStringLiteral("message"), kNotAvailableMessage},
            {QStringLiteral("status"), status.value(QLatin1String("status"))},
            {QStringLiteral("path"), path},
            {QStringLiteral("resolutionSource"), status.value(QLatin1String("resolutionSource"))},
        };
    }
    const QJsonObject reveal = revealFile(path);
    QJsonObject result{
        {QStringLiteral("opened"), reveal.value(QLatin1String("ok")).toBool()},
        {QStringLiteral("path"), path},
        {QStringLiteral("folder"), file.absolutePath()},
        {QStringLiteral("resolutionSource"), status.value(QLatin1String("resolutionSource"))},
    };
    if (reveal.value(QLatin1String("ok")).toBool()) {
        result.insert(QStringLiteral("selected"), reveal.value(QLatin1String("selected")));
    } else {
        result.insert(QStringLiteral("error"), reveal.value(QLatin1String("error")));
        result.insert(QStringLiteral("message"), reveal.value(QLatin1String("message")));
        result.insert(QStringLiteral("nativeError"), reveal.value(QLatin1String("nativeError")));
        result.insert(QStringLiteral("status"), QStringLiteral("LOCAL"));
    }
    return result;
}
