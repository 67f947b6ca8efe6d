#include "documents/artifactmirror.h"

#include "api/signapiclient.h"
#include "store/localpathrules.h"
#include "store/localstore.h"

#include "failure.h"
#include "sha2digest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kOutsideRoot[] = "ORVANE_SIGN_MIRROR_PATH_OUTSIDE_ROOT";
const char kCancelled[] = "ORVANE_SIGN_ARTIFACT_REVEAL_CANCELLED";
constexpr int kAlternativeNames = 99;

QString textOf(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

QString textOr(const QJsonObject &object, const char *key, const QString &fallback)
{
    const QString value = textOf(object, key).trimmed();
    return value.isEmpty() ? fallback : value;
}

void checkCancelled(const ArtifactMirror::CancelFlag &cancelled)
{
    if (!cancelled || cancelled->load())
        throw orvane::Failure(kCancelled, kCancelled);
}

// Puts the finished temporary file under its final name only if that name is still free:
// a file that appeared there meanwhile is never replaced. Falls back to a hard link, then to
// an exclusive copy, on file systems that know neither (a FAT stick).
bool moveToFreeName(const QString &temporary, const QString &final, QString *error)
{
    const QByteArray from = QFile::encodeName(temporary);
    const QByteArray to = QFile::encodeName(final);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return true;
    }
    if (errno == EEXIST) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    QFile source(temporary);
    QFile target(final);
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error = target.errorString();
        return false;
    }
    QByteArray block;
    while (!(block = source.read(1024 * 1024)).isEmpty()) {
        if (target.write(block) != block.size()) {
            *error = target.errorString();
            target.remove();
            return false;
        }
    }
    if (!target.flush()) {
        *error = target.errorString();
        target.remove();
        return false;
    }
    source.remove();
    return true;
}

// A temporary file is private (0600); the finished document gets the mode any new file of the
// user's would have (0666 less the process's umask, read without changing it).
QFileDevice::Permissions ordinaryFilePermissions()
{
    mode_t umask = 022;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:"))
                umask = mode_t(line.mid(6).trimmed().toUInt(nullptr, 8));
        }
    }
    const mode_t mode = 0666 & ~umask;
    QFileDevice::Permissions permissions;
    if (mode & 0400)
        permissions |= QFileDevice::ReadOwner | QFileDevice::ReadUser;
    if (mode & 0200)
        permissions |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
    if (mode & 0040)
        permissions |= QFileDevice::ReadGroup;
    if (mode & 0020)
        permissions |= QFileDevice::WriteGroup;
    if (mode & 0004)
        permissions |= QFileDevice::ReadOther;
    if (mode & 0002)
        permissions |= QFileDevice::WriteOther;
    return permissions;
}

}  // namespace

ArtifactMirror::ArtifactMirror(LocalStore *store, SignApiClient *client) : m_store(store), m_client(client) {}

QStringList ArtifactMirror::cleanTargetParts(const QString &relativePath)
{
    QString slashed = relativePath;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList parts;
    for (const QString &part : slashed.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        parts.append(LocalPathRules::sanitizeFileName(part, QStringLiteral("Orvane_dokumentas")));
    if (!parts.isEmpty() && QFileInfo(parts.last()).suffix().isEmpty())
        parts.last() += QStringLiteral(".pdf");
    return parts;
}

QString ArtifactMirror::targetPath(const QString &root, const QStringList &parts)
{
    const QString target = QDir::cleanPath(root + QLatin1Char('/') + parts.join(QLatin1Char('/')));
    if (!LocalPathRules::staysInsideRoot(root, target))
        throw orvane::Failure(kOutsideRoot, "Mirror target path is outside the local root.");
    return target;
}

QString ArtifactMirror::chooseFinalPath(const QString &root, const QString &target, const QString &sha256, bool *reuse)
{
    *reuse = false;
    QString chosen = target;
    if (QFileInfo::exists(target)) {
        QString existing;
        try {
            existing = LocalStore::hashFileAt(target);
        } catch (const std::exception &) {
            // An unreadable file is not the same content: it stays, and a new name is taken.
        }
        if (existing.compare(sha256, Qt::CaseInsensitive) == 0) {
            *reuse = true;
            return target;
        }
        chosen.clear();
        for (int n = 1; n <= kAlternativeNames && chosen.isEmpty(); ++n) {
            const QString candidate = LocalPathRules::numberedSibling(target, n);
            if (!QFileInfo::exists(candidate))
                chosen = candidate;
        }
        // Every alternative taken: reporting the differing file as this artifact would be wrong.
        if (chosen.isEmpty())
            throw orvane::Failure("ORVANE_SIGN_MIRROR_WRITE_FAILED",
                                  "No free file name is left beside " + QFileInfo(target).fileName().toStdString()
                                      + '.');
    }
    if (!LocalPathRules::staysInsideRoot(root, chosen))
        throw orvane::Failure(kOutsideRoot, "Mirror target path is outside the local root.");
    return chosen;
}

bool ArtifactMirror::isExpiredFailure(const QString &failureText)
{
    for (const char *marker : {"ORVANE_SIGN_DOWNLOAD_FAILED_404", "ORVANE_SIGN_DOWNLOAD_FAILED_410",
                               "SIGN_DOCUMENT_NOT_FOUND", "SIGN_DOCUMENT_VERSION_NOT_FOUND"}) {
        if (failureText.contains(QLatin1String(marker), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

ArtifactMirror::Downloaded ArtifactMirror::download(const QString &url, int timeoutMs, const QString &folder,
                                                    qint64 maxBytes, const CancelFlag &cancelled)
{
    // Hidden and ending in ".partial": the folder scan never takes it for a document.
    QTemporaryFile file(folder + QStringLiteral("/.orvane-XXXXXX.partial"));
    if (!file.open())
        throw orvane::Failure("ORVANE_SIGN_MIRROR_WRITE_FAILED", file.errorString().toStdString());
    orvane::Sha2Digest digest;
    Downloaded result;
    const SignApiClient::BodySink sink = [&](const char *data, qint64 size) -> std::optional<orvane::Failure> {
        result.bytes += size;
        if (maxBytes >= 0 && result.bytes > maxBytes)
            return orvane::Failure("ORVANE_SIGN_ARTIFACT_REVEAL_FILE_TOO_LARGE",
                                   "Downloaded artifact exceeds the local file size limit.");
        if (file.write(data, size) != size)
            return orvane::Failure("ORVANE_SIGN_MIRROR_WRITE_FAILED", file.errorString().toStdString());
        digest.update(data, std::size_t(size));
        return std::nullopt;
    };
    SignApiClient::CancelTest cancelTest;
    if (cancelled)
        cancelTest = [cancelled] { return cancelled->load(); };
    try {
        result.contentType = m_client->downloadTo(url, timeoutMs, sink, cancelTest).contentType;
    } catch (const std::exception &) {
        if (cancelled && cancelled->load())
            throw orvane::Failure(kCancelled, kCancelled);
        throw;
    }
    if (!file.flush())
        throw orvane::Failure("ORVANE_SIGN_MIRROR_WRITE_FAILED", file.errorString().toStdString());
    file.setPermissions(ordinaryFilePermissions());
    result.sha256 = QString::fromStdString(digest.finishHex());
    file.setAutoRemove(false);
    result.temporaryPath = file.fileName();
    return result;
}

QJsonObject ArtifactMirror::mirrorDescriptor(const QJsonObject &descriptor)
{
    const QString artifactId = textOf(descriptor, "artifactId").trimmed();
    const QString url = textOf(descriptor, "downloadUrl").trimmed();
    const QString relativePath = textOf(descriptor, "relativePath");
    if (artifactId.isEmpty() || url.isEmpty() || relativePath.trimmed().isEmpty())
        throw orvane::Failure("ORVANE_SIGN_MIRROR_DESCRIPTOR_INCOMPLETE", "Mirror descriptor is incomplete.");

    const QString root = m_store->localRoot();
    QStringList parts = cleanTargetParts(relativePath);
    if (parts.isEmpty())
        parts = {QStringLiteral("Pasirasyta"), QStringLiteral("Orvane_dokumentas.pdf")};
    const QString target = targetPath(root, parts);
    switch (LocalPathRules::makeFolderInside(root, QFileInfo(target).absolutePath())) {
    case LocalPathRules::FolderOutcome::Made:
        break;
    case LocalPathRules::FolderOutcome::OutsideRoot:
        throw orvane::Failure(kOutsideRoot, "Mirror target path is outside the local root.");
    case LocalPathRules::FolderOutcome::NotMade:
        throw orvane::Failure("ORVANE_SIGN_MIRROR_WRITE_FAILED", "Could not create the target folder.");
    }

    const Downloaded downloaded = download(url, kMirrorTimeoutMs, QFileInfo(target).absolutePath(), -1, nullptr);
    QString path;
    try {
        const QString expected = textOf(descriptor, "expectedSha256").trimmed().toLower();
        if (!expected.isEmpty() && expected != downloaded.sha256)
            throw orvane::Failure("ORVANE_SIGN_MIRROR_HASH_MISMATCH", "Downloaded artifact hash did not match.");
        bool reuse = false;
        path = chooseFinalPath(root, target, downloaded.sha256, &reuse);
        QString error;
        if (!reuse && !moveToFreeName(downloaded.temporaryPath, path, &error))
            throw orvane::Failure("ORVANE_SIGN_MIRROR_WRITE_FAILED", error.toStdString());
    } catch (...) {
        QFile::remove(downloaded.temporaryPath);
        throw;
    }
    QFile::remove(downloaded.temporaryPath);   // left only when an identical file was reused

    m_store->recordArtifact(QJsonObject{{QStringLiteral("artifactId"), artifactId},
                                        {QStringLiteral("path"), path},
                                        {QStringLiteral("sha256"), downloaded.sha256},
                                        {QStringLiteral("kind"), QStringLiteral("signed")},
                                        {QStringLiteral("documentId"), textOf(descriptor, "documentId")}});
    return QJsonObject{{QStringLiteral("artifactId"), artifactId},
                       {QStringLiteral("status"), QStringLiteral("MIRRORED")},
                       {QStringLiteral("path"), path},
                       {QStringLiteral("relativePath"), LocalPathRules::relativePath(root, path)},
                       {QStringLiteral("sha256"), downloaded.sha256},
                       {QStringLiteral("sizeBytes"), downloaded.bytes}};
}

void ArtifactMirror::acknowledge(const QJsonObject &item)
{
    m_client->postJson(QStringLiteral("/delivery/ack"),
                       QJsonObject{{QStringLiteral("document_id"), textOf(item, "server_document_id")},
                                   {QStringLiteral("version_id"), textOf(item, "server_version_id")},
                                   {QStringLiteral("sha256"), textOf(item, "mirrored_sha256")}},
                       kAcknowledgeTimeoutMs);
}

QJsonObject ArtifactMirror::processQueueItem(QJsonObject item)
{
    if (textOf(item, "status") == QLatin1String("ACKNOWLEDGED"))
        return item;
    const QString id = textOf(item, "id");
    item = m_store->updateMirrorItem(id, QJsonObject{{QStringLiteral("status"), QStringLiteral("RUNNING")},
                                                     {QStringLiteral("last_error"), QString()},
                                                     {QStringLiteral("incrementAttempts"), true}});
    if (textOf(item, "local_version_id").isEmpty()) {
        QJsonObject mirrored;
        try {
            mirrored = mirrorDescriptor(QJsonObject{
                {QStringLiteral("artifactId"), textOf(item, "artifact_id")},
                {QStringLiteral("documentId"), textOf(item, "server_document_id")},
                {QStringLiteral("downloadUrl"), textOf(item, "download_url")},
                {QStringLiteral("expectedSha256"), textOf(item, "expected_sha256")},
                {QStringLiteral("relativePath"), textOf(item, "relative_path")},
                {QStringLiteral("mimeType"), textOf(item, "mime_type")},
                {QStringLiteral("outputKind"), textOf(item, "output_kind")},
                {QStringLiteral("documentStatus"), textOf(item, "document_status")},
            });
        } catch (const std::exception &error) {
            // Inside the queue a mirror failure carries its code alone.
            const std::string code = orvane::Failure::codeOf(error);
            throw orvane::Failure(code.empty() ? "ORVANE_SIGN_MIRROR_FAILED" : code);
        }
        const QString path = textOf(mirrored, "path");
        const QString versionId = textOf(item, "server_version_id");
        m_store->upsertVersion(QJsonObject{
            {QStringLiteral("id"), versionId},
            {QStringLiteral("documentId"), textOf(item, "local_document_id")},
            {QStringLiteral("serverDocumentId"), textOf(item, "server_document_id")},
            {QStringLiteral("kind"), textOr(item, "output_kind", QStringLiteral("SIGNED"))},
            {QStringLiteral("path"), path},
            {QStringLiteral("relativePath"), textOf(mirrored, "relativePath")},
            {QStringLiteral("sha256"), textOf(mirrored, "sha256")},
            {QStringLiteral("sizeBytes"), QFileInfo(path).size()},
            {QStringLiteral("mimeType"), textOr(item, "mime_type", QStringLiteral("application/pdf"))},
            {QStringLiteral("serverVersionId"), versionId},
            {QStringLiteral("status"), textOr(item, "document_status", QStringLiteral("SIGNED"))},
        });
        item = m_store->updateMirrorItem(id, QJsonObject{{QStringLiteral("status"), QStringLiteral("MIRRORED")},
                                                         {QStringLiteral("local_version_id"), versionId},
                                                         {QStringLiteral("local_path"), path},
                                                         {QStringLiteral("mirrored_sha256"), textOf(mirrored, "sha256")},
                                                         {QStringLiteral("last_error"), QString()}});
    }
    acknowledge(item);
    return m_store->updateMirrorItem(id, QJsonObject{{QStringLiteral("status"), QStringLiteral("ACKNOWLEDGED")},
                                                     {QStringLiteral("last_error"), QString()}});
}

QJsonObject ArtifactMirror::mirrorArtifact(const QJsonObject &descriptor)
{
    const QString artifactId = textOf(descriptor, "artifactId").trimmed();
    const QString documentId = textOf(descriptor, "documentId").trimmed();
    const QString relativePath = textOf(descriptor, "relativePath");
    if (artifactId.isEmpty() || documentId.isEmpty() || textOf(descriptor, "downloadUrl").trimmed().isEmpty()
        || relativePath.trimmed().isEmpty())
        throw orvane::Failure("ORVANE_SIGN_MIRROR_DESCRIPTOR_INCOMPLETE", "Mirror descriptor is incomplete.");

    QJsonObject document = m_store->getDocumentByServerId(documentId);
    if (document.isEmpty()) {
        QString title = textOf(descriptor, "title").trimmed();
        if (title.isEmpty())
            title = QFileInfo(QString(relativePath).replace(QLatin1Char('\\'), QLatin1Char('/'))).completeBaseName().trimmed();
        if (title.isEmpty())
            title = QStringLiteral("Orvane dokumentas");
        document = m_store->createServerGeneratedDocument(title, documentId);
    }
    m_store->enqueueMirrorItem(QJsonObject{
        {QStringLiteral("id"), artifactId},
        {QStringLiteral("artifactId"), artifactId},
        {QStringLiteral("localDocumentId"), textOf(document, "id")},
        {QStringLiteral("serverDocumentId"), documentId},
        {QStringLiteral("serverVersionId"), artifactId},
        {QStringLiteral("downloadUrl"), textOf(descriptor, "downloadUrl").trimmed()},
        {QStringLiteral("expectedSha256"), textOf(descriptor, "expectedSha256").trimmed()},
        {QStringLiteral("relativePath"), relativePath},
        {QStringLiteral("outputKind"), textOr(descriptor, "outputKind", QStringLiteral("SIGNED"))},
        {QStringLiteral("documentStatus"), textOr(descriptor, "documentStatus", QStringLiteral("SIGNED"))},
        {QStringLiteral("mimeType"), textOr(descriptor, "mimeType", QStringLiteral("application/pdf"))},
        {QStringLiteral("serverJobId"), textOf(descriptor, "serverJobId")},
    });
    QJsonObject item;
    try {
        item = processQueueItem(m_store->getMirrorItem(artifactId));
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        m_store->updateMirrorItem(artifactId, QJsonObject{
            {QStringLiteral("status"), isExpiredFailure(text) ? QStringLiteral("EXPIRED_PURGED") : QStringLiteral("FAILED")},
            {QStringLiteral("last_error"), text}});
        throw;
    }
    const QString itemPath = textOf(item, "relative_path");
    return QJsonObject{{QStringLiteral("artifactId"), artifactId},
                       {QStringLiteral("status"), textOf(item, "status")},
                       {QStringLiteral("path"), textOf(item, "local_path")},
                       {QStringLiteral("relativePath"), itemPath.isEmpty() ? relativePath : itemPath},
                       {QStringLiteral("sha256"), textOf(item, "mirrored_sha256")}};
}

QJsonObject ArtifactMirror::retryMirrorQueue()
{
    int attempted = 0;
    int acknowledged = 0;
    int expiredPurged = 0;
    int failed = 0;
    QJsonArray errors;
    for (const QJsonValue &value : m_store->listActiveMirrorItems()) {
        const QJsonObject item = value.toObject();
        ++attempted;
        try {
            processQueueItem(item);
            ++acknowledged;
        } catch (const std::exception &error) {
            const QString text = QString::fromUtf8(error.what());
            const bool expired = isExpiredFailure(text);
            (expired ? expiredPurged : failed) += 1;
            m_store->updateMirrorItem(textOf(item, "id"), QJsonObject{
                {QStringLiteral("status"), expired ? QStringLiteral("EXPIRED_PURGED") : QStringLiteral("FAILED")},
                {QStringLiteral("last_error"), text}});
            errors.append(QJsonObject{{QStringLiteral("artifactId"), textOf(item, "artifact_id")},
                                      {QStringLiteral("error"), text}});
        }
    }
    return QJsonObject{{QStringLiteral("attempted"), attempted},
                       {QStringLiteral("acknowledged"), acknowledged},
                       {QStringLiteral("expiredPurged"), expiredPurged},
                       {QStringLiteral("failed"), failed},
                       {QStringLiteral("errors"), errors}};
}

QJsonObject ArtifactMirror::prepareReveal(const QJsonObject &descriptor, const CancelFlag &cancelled)
{
    if (!cancelled)
        throw orvane::Failure("ORVANE_SIGN_ARTIFACT_REVEAL_OPERATION_NOT_REGISTERED",
                              "Artifact reveal operation was not registered.");
    checkCancelled(cancelled);
    const QString operationId = textOf(descriptor, "operationId");
    const QString artifactId = textOf(descriptor, "artifactId").trimmed();
    const QString relativePath = textOf(descriptor, "relativePath");
    const QString documentId = textOf(descriptor, "documentId").trimmed();
    const QString expected = textOf(descriptor, "expectedSha256").trimmed().toLower();

    const QJsonObject status = m_store->artifactStatus(artifactId, relativePath, documentId);
    if (textOf(status, "status") == QLatin1String("LOCAL")) {
        const QString path = textOf(status, "path");
        QString sha256;
        try {
            sha256 = LocalStore::hashFileAt(path);
        } catch (const std::exception &) {
        }
        if (expected.isEmpty() || sha256 == expected) {
            checkCancelled(cancelled);
            return QJsonObject{{QStringLiteral("preparedArtifactReveal"), true},
                               {QStringLiteral("operationId"), operationId},
                               {QStringLiteral("artifactId"), artifactId},
                               {QStringLiteral("mirrored"), false},
                               {QStringLiteral("path"), path},
                               {QStringLiteral("relativePath"), status.value(QLatin1String("relativePath"))},
                               {QStringLiteral("sha256"), sha256},
                               {QStringLiteral("resolutionSource"), status.value(QLatin1String("resolutionSource"))}};
        }
    }

    const QString url = textOf(descriptor, "downloadUrl").trimmed();
    if (artifactId.isEmpty() || url.isEmpty() || relativePath.trimmed().isEmpty())
        throw orvane::Failure("ORVANE_SIGN_ARTIFACT_REVEAL_DESCRIPTOR_INCOMPLETE",
                              "Artifact reveal descriptor is incomplete.");
    const QStringList parts = cleanTargetParts(relativePath);
    if (parts.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_ARTIFACT_REVEAL_PATH_REQUIRED", "Artifact reveal target path is required.");
    const QString root = m_store->localRoot();
    const QString target = targetPath(root, parts);
    if (LocalPathRules::makeFolderInside(root, QFileInfo(target).absolutePath()) != LocalPathRules::FolderOutcome::Made)
        throw orvane::Failure("ORVANE_SIGN_MIRROR_DIRECTORY_CREATE_FAILED",
                              "Could not create the artifact target directory.");

    const QJsonValue timeoutValue = descriptor.value(QLatin1String("timeoutMs"));
    const int timeoutMs = std::clamp(timeoutValue.isDouble() ? timeoutValue.toInt() : kMirrorTimeoutMs, 1000, kMirrorTimeoutMs);
    const Downloaded downloaded = download(url, timeoutMs, QFileInfo(target).absolutePath(), kRevealMaxBytes, cancelled);
    QString path;
    bool reuse = false;
    try {
        checkCancelled(cancelled);
        if (!expected.isEmpty() && expected != downloaded.sha256)
            throw orvane::Failure("ORVANE_SIGN_MIRROR_HASH_MISMATCH", "Downloaded artifact hash did not match.");
        path = chooseFinalPath(root, target, downloaded.sha256, &reuse);
        if (!reuse) {
            checkCancelled(cancelled);   // nothing appears under the final name after a cancel
            QString error;
            if (!moveToFreeName(downloaded.temporaryPath, path, &error))
                throw orvane::Failure("ORVANE_SIGN_MIRROR_COMMIT_FAILED", error.toStdString());
        }
    } catch (...) {
        QFile::remove(downloaded.temporaryPath);
        throw;
    }
    QFile::remove(downloaded.temporaryPath);

    checkCancelled(cancelled);
    const QString outputKind = textOr(descriptor, "outputKind", QStringLiteral("SIGNED"));
    m_store->recordArtifact(QJsonObject{{QStringLiteral("artifactId"), artifactId},
                                        {QStringLiteral("path"), path},
                                        {QStringLiteral("sha256"), downloaded.sha256},
                                        {QStringLiteral("kind"), outputKind.toLower()},
                                        {QStringLiteral("documentId"), documentId}});
    if (!documentId.isEmpty() && m_store->getVersion(artifactId).isEmpty()) {
        const QJsonObject document = m_store->getDocumentByServerId(documentId);
        if (!document.isEmpty()) {
            const QString mimeType = textOr(descriptor, "mimeType",
                                            downloaded.contentType.section(QLatin1Char(';'), 0, 0).trimmed().isEmpty()
                                                ? QStringLiteral("application/pdf")
                                                : downloaded.contentType.section(QLatin1Char(';'), 0, 0).trimmed());
            const QString defaultStatus =
                outputKind == QLatin1String("SIGNED") ? QStringLiteral("SIGNED") : QStringLiteral("LOCAL");
            m_store->upsertVersion(QJsonObject{{QStringLiteral("id"), artifactId},
                                               {QStringLiteral("documentId"), textOf(document, "id")},
                                               {QStringLiteral("serverDocumentId"), documentId},
                                               {QStringLiteral("kind"), outputKind},
                                               {QStringLiteral("path"), path},
                                               {QStringLiteral("relativePath"), LocalPathRules::relativePath(root, path)},
                                               {QStringLiteral("sha256"), downloaded.sha256},
                                               {QStringLiteral("sizeBytes"), downloaded.bytes},
                                               {QStringLiteral("mimeType"), mimeType},
                                               {QStringLiteral("serverVersionId"), artifactId},
                                               {QStringLiteral("status"), textOr(descriptor, "documentStatus", defaultStatus)}});
        }
    }
    checkCancelled(cancelled);
    return QJsonObject{{QStringLiteral("preparedArtifactReveal"), true},
                       {QStringLiteral("operationId"), operationId},
                       {QStringLiteral("artifactId"), artifactId},
                       {QStringLiteral("mirrored"), !reuse},
                       {QStringLiteral("path"), path},
                       {QStringLiteral("relativePath"), LocalPathRules::relativePath(root, path)},
                       {QStringLiteral("sha256"), downloaded.sha256},
                       {QStringLiteral("resolutionSource"), reuse ? QStringLiteral("expected_hash") : QStringLiteral("download")}};
}
