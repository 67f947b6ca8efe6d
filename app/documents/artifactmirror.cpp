/*
 * Mirrors server-made document artifacts into the local root folder and records them in the local
 * store. A download streams into a hidden temporary file beside its target, hashing and optionally
 * size-capping the bytes as they arrive. The finished file then either stands for an identical
 * file already at the target, or is moved under the first free name without ever overwriting one.
 * mirrorArtifact enqueues a descriptor and runs it through processQueueItem, which marks the item
 * RUNNING, writes the file and version, acknowledges the delivery to the server and marks it
 * ACKNOWLEDGED; retryMirrorQueue reruns every active item. prepareReveal answers a cancellable
 * reveal from a matching local file or a fresh download, checking its flag between the steps.
 */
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

// Thrown by targetPath, chooseFinalPath and mirrorDescriptor whenever a path would leave the local
// root.
const char kOutsideRoot[] = "ORVANE_SIGN_MIRROR_PATH_OUTSIDE_ROOT";
// Used as both code and message of the failure that checkCancelled and download throw.
const char kCancelled[] = "ORVANE_SIGN_ARTIFACT_REVEAL_CANCELLED";
// chooseFinalPath tries numbered siblings 1 through 99 before it gives up.
constexpr int kAlternativeNames = 99;

QString textOf(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// The value trimmed, or the fallback when nothing is left.
QString trimmedOr(const QString &value, const QString &fallback)
{
    const QString trimmed = value.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

QString textOr(const QJsonObject &object, const char *key, const QString &fallback)
{
    return trimmedOr(textOf(object, key), fallback);
}

// A null flag counts as cancelled too, so only a caller holding a registered flag gets past this
// check.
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
    // Native file-system encoding, so the POSIX calls below see the same bytes QFile would.
    const QByteArray from = QFile::encodeName(temporary);
    const QByteArray to = QFile::encodeName(final);
    // RENAME_NOREPLACE makes the existence check and the move one atomic step. This covers a file
    // that appeared after chooseFinalPath looked. Any error but EEXIST lets the next method try.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // EEXIST is final: another file took the name, and it must stay.
    if (errno == EEXIST) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // link also refuses an existing target. After it succeeds, the temporary name is dropped so
    // only the final name remains.
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return true;
    }
    if (errno == EEXIST) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // NewOnly makes the open fail when the target already exists, which keeps the no-replace rule
    // for the copy.
    QFile source(temporary);
    QFile target(final);
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error = target.errorString();
        return false;
    }
    QByteArray block;
    // Copies in 1 MiB blocks; an empty read ends the loop.
    while (!(block = source.read(1024 * 1024)).isEmpty()) {
        if (target.write(block) != block.size()) {
            *error = target.errorString();
            // A partly written target is removed, so no truncated document is left under the final
            // name.
            target.remove();
            return false;
        }
    }
    if (!target.flush()) {
        *error = target.errorString();
        target.remove();
        return false;
    }
    // The source is removed only after the whole copy has been flushed.
    source.remove();
    return true;
}

// A temporary file is private (0600); the finished document gets the mode any new file of the
// user's would have (0666 less the process's umask, read without changing it).
QFileDevice::Permissions ordinaryFilePermissions()
{
    // 022 is kept when the status file cannot be read or has no Umask line. Calling umask() would
    // change the mask to read it.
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
    // Owner bits set both the Owner and User flags, so the current user keeps the same access.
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

// Both slash kinds separate segments and empty segments are dropped. Each remaining segment is
// sanitized with a fallback name. A last part without a suffix gets ".pdf": "a\\b//report" becomes
// [a, b, report.pdf], and "x.docx" stays. A path of separators alone gives an empty list.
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
    // cleanPath resolves "." and ".." first, so staysInsideRoot judges the path that will actually
    // be used.
    const QString target = QDir::cleanPath(root + QLatin1Char('/') + parts.join(QLatin1Char('/')));
    if (!LocalPathRules::staysInsideRoot(root, target))
        throw orvane::Failure(kOutsideRoot, "Mirror target path is outside the local root.");
    return target;
}

// Sets *reuse only when the file already at the target has the same SHA-256, compared
// case-insensitively. Otherwise it returns the target when it is free, else the first free
// numbered sibling.
QString ArtifactMirror::chooseFinalPath(const QString &root, const QString &target, const QString &sha256, bool *reuse)
{
    *reuse = false;
    QString chosen = target;
    if (QFileInfo::exists(target)) {
        QString existing;
        try {
            // When hashing throws, existing stays empty and cannot match the download's hash.
            existing = LocalStore::hashFileAt(target);
        } catch (const std::exception &) {
            // An unreadable file is not the same content: it stays, and a new name is taken.
        }
        if (existing.compare(sha256, Qt::CaseInsensitive) == 0) {
            *reuse = true;
            return target;
        }
        chosen.clear();
        // The existence test is not atomic with the later move; moveToFreeName's no-replace rule
        // covers a name taken in between.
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
    // Repeated for the sibling name, which numberedSibling derives from the target.
    if (!LocalPathRules::staysInsideRoot(root, chosen))
        throw orvane::Failure(kOutsideRoot, "Mirror target path is outside the local root.");
    return chosen;
}

// Case-insensitive substring match on the whole failure text. A match makes recordFailure mark the
// item EXPIRED_PURGED instead of FAILED, and retryMirrorQueue counts it as expired.
bool ArtifactMirror::isExpiredFailure(const QString &failureText)
{
    for (const char *marker : {"ORVANE_SIGN_DOWNLOAD_FAILED_404", "ORVANE_SIGN_DOWNLOAD_FAILED_410",
                               "SIGN_DOCUMENT_NOT_FOUND", "SIGN_DOCUMENT_VERSION_NOT_FOUND"}) {
        if (failureText.contains(QLatin1String(marker), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// The temporary file lies in the target's own folder, so the later rename stays on one file
// system.
ArtifactMirror::Downloaded ArtifactMirror::download(const QString &url, int timeoutMs, const QString &folder,
                                                    qint64 maxBytes, const CancelFlag &cancelled)
{
    // Hidden and ending in ".partial": the folder scan never takes it for a document.
    QTemporaryFile file(folder + QStringLiteral("/.orvane-XXXXXX.partial"));
    if (!file.open())
        throw orvane::Failure("ORVANE_SIGN_MIRROR_WRITE_FAILED", file.errorString().toStdString());
    orvane::Sha2Digest digest;
    Downloaded result;
    // Bytes are counted before writing, so an over-limit chunk is never written. For example, with
    // maxBytes 10 and two 6-byte chunks, the second brings the count to 12 and only 6 bytes are on
    // disk. A negative maxBytes means no limit.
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
    // Without a flag the cancel test stays empty.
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
    // Set on the temporary file so the document keeps ordinary permissions after the move.
    file.setPermissions(ordinaryFilePermissions());
    result.sha256 = QString::fromStdString(digest.finishHex());
    // From here the caller owns the temporary file; both callers remove it on every path.
    file.setAutoRemove(false);
    result.temporaryPath = file.fileName();
    return result;
}

ArtifactMirror::Mirrored ArtifactMirror::mirrorDescriptor(const MirrorItem &item)
{
    const QString artifactId = item.artifactId.trimmed();
    const QString url = item.downloadUrl.trimmed();
    const QString &relativePath = item.relativePath;
    // artifactId and URL are trimmed, but the relative path is only checked trimmed and kept as
    // given for cleanTargetParts.
    if (artifactId.isEmpty() || url.isEmpty() || relativePath.trimmed().isEmpty())
        throw orvane::Failure("ORVANE_SIGN_MIRROR_DESCRIPTOR_INCOMPLETE", "Mirror descriptor is incomplete.");

    const QString root = m_store->localRoot();
    QStringList parts = cleanTargetParts(relativePath);
    // A path that sanitizes to nothing gets a fixed folder and file name instead of failing.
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

    // The queue's download has no size cap and cannot be cancelled.
    const Downloaded downloaded = download(url, kMirrorTimeoutMs, QFileInfo(target).absolutePath(), -1, nullptr);
    QString path;
    try {
        // Lowercased so it compares with the download's hex digest; an empty expectation skips the
        // check.
        const QString expected = item.expectedSha256.trimmed().toLower();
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

    ArtifactRecord record;
    record.artifactId = artifactId;
    record.path = path;
    record.sha256 = downloaded.sha256;
    // Fixed kind "signed", whatever outputKind the item carries.
    record.kind = QStringLiteral("signed");
    record.documentId = item.serverDocumentId;
    m_store->recordArtifact(record);
    return Mirrored{path, LocalPathRules::relativePath(root, path), downloaded.sha256};
}

void ArtifactMirror::acknowledge(const MirrorItem &item)
{
    m_client->postJson(QStringLiteral("/delivery/ack"),
                       QJsonObject{{QStringLiteral("document_id"), item.serverDocumentId},
                                   {QStringLiteral("version_id"), item.serverVersionId},
                                   {QStringLiteral("sha256"), item.mirroredSha256}},
                       kAcknowledgeTimeoutMs);
}

// An ACKNOWLEDGED item comes back untouched. Every other run first stores RUNNING with one more
// attempt.
MirrorItem ArtifactMirror::processQueueItem(MirrorItem item)
{
    if (item.status == QLatin1String("ACKNOWLEDGED"))
        return item;
    const QString id = item.id;
    MirrorItemPatch running = MirrorItemPatch::toStatus(QStringLiteral("RUNNING"));
    running.incrementAttempts = true;
    item = m_store->updateMirrorItem(id, running);
    // localVersionId is set only by the MIRRORED patch below. An item whose file was written but
    // whose acknowledgement failed is not downloaded again; it is only acknowledged.
    if (item.localVersionId.isEmpty()) {
        Mirrored mirrored;
        try {
            mirrored = mirrorDescriptor(item);
        } catch (const std::exception &error) {
            // Inside the queue a mirror failure carries its code alone.
            const std::string code = orvane::Failure::codeOf(error);
            throw orvane::Failure(code.empty() ? "ORVANE_SIGN_MIRROR_FAILED" : code);
        }
        VersionRecord version;
        version.id = item.serverVersionId;
        version.documentId = item.localDocumentId;
        version.serverDocumentId = item.serverDocumentId;
        version.kind = trimmedOr(item.outputKind, QStringLiteral("SIGNED"));
        version.path = mirrored.path;
        version.relativePath = mirrored.relativePath;
        version.sha256 = mirrored.sha256;
        // The size is read back from the file at its final path.
        version.sizeBytes = QFileInfo(mirrored.path).size();
        version.mimeType = trimmedOr(item.mimeType, QStringLiteral("application/pdf"));
        version.serverVersionId = item.serverVersionId;
        version.documentStatus = trimmedOr(item.documentStatus, QStringLiteral("SIGNED"));
        m_store->upsertVersion(version);
        MirrorItemPatch written = MirrorItemPatch::toStatus(QStringLiteral("MIRRORED"));
        // Marks the item as written for later retries (see the check above).
        written.localVersionId = item.serverVersionId;
        written.localPath = mirrored.path;
        written.mirroredSha256 = mirrored.sha256;
        item = m_store->updateMirrorItem(id, written);
    }
    // If the acknowledgement throws, the item stays MIRRORED, and the next retry only
    // acknowledges.
    acknowledge(item);
    return m_store->updateMirrorItem(id, MirrorItemPatch::toStatus(QStringLiteral("ACKNOWLEDGED")));
}

void ArtifactMirror::recordFailure(const QString &idOrArtifactId, const QString &failureText)
{
    // The item is looked up by whichever id the caller has. mirrorArtifact's artifactId works
    // because it is also the item's id.
    m_store->updateMirrorItem(idOrArtifactId,
                              MirrorItemPatch::toStatus(isExpiredFailure(failureText) ? QStringLiteral("EXPIRED_PURGED")
                                                                                     : QStringLiteral("FAILED"),
                                                        failureText));
}

// Unlike mirrorDescriptor, this also requires the server document id, since the local document is
// found or created from it.
QJsonObject ArtifactMirror::mirrorArtifact(const QJsonObject &descriptor)
{
    const QString artifactId = textOf(descriptor, "artifactId").trimmed();
    const QString documentId = textOf(descriptor, "documentId").trimmed();
    const QString relativePath = textOf(descriptor, "relativePath");
    if (artifactId.isEmpty() || documentId.isEmpty() || textOf(descriptor, "downloadUrl").trimmed().isEmpty()
        || relativePath.trimmed().isEmpty())
        throw orvane::Failure("ORVANE_SIGN_MIRROR_DESCRIPTOR_INCOMPLETE", "Mirror descriptor is incomplete.");

    QJsonObject document = m_store->getDocumentByServerId(documentId);
    // Title fallback order: the descriptor's title, then the relative path's base name, then a
    // fixed name. "Docs\\plan.v2.pdf" gives "plan.v2".
    if (document.isEmpty()) {
        QString title = textOf(descriptor, "title").trimmed();
        if (title.isEmpty())
            title = QFileInfo(QString(relativePath).replace(QLatin1Char('\\'), QLatin1Char('/'))).completeBaseName().trimmed();
        if (title.isEmpty())
            title = QStringLiteral("Orvane dokumentas");
        document = m_store->createServerGeneratedDocument(title, documentId);
    }
    MirrorItem record;
    // The artifact id serves as the queue id, the artifact id and the server version id alike.
    record.id = artifactId;
    record.artifactId = artifactId;
    record.localDocumentId = textOf(document, "id");
    record.serverDocumentId = documentId;
    record.serverVersionId = artifactId;
    record.downloadUrl = textOf(descriptor, "downloadUrl").trimmed();
    record.expectedSha256 = textOf(descriptor, "expectedSha256").trimmed();
    record.relativePath = relativePath;
    record.outputKind = textOr(descriptor, "outputKind", QStringLiteral("SIGNED"));
    record.documentStatus = textOr(descriptor, "documentStatus", QStringLiteral("SIGNED"));
    record.mimeType = textOr(descriptor, "mimeType", QStringLiteral("application/pdf"));
    record.serverJobId = textOf(descriptor, "serverJobId");
    m_store->enqueueMirrorItem(record);
    MirrorItem item;
    try {
        // Re-read after enqueueing, so processing starts from the stored status; an artifact
        // already acknowledged returns at once.
        item = processQueueItem(m_store->getMirrorItem(artifactId).value_or(MirrorItem()));
    } catch (const std::exception &error) {
        // The failure is stored on the item, then passed on to the caller unchanged.
        recordFailure(artifactId, QString::fromUtf8(error.what()));
        throw;
    }
    return QJsonObject{{QStringLiteral("artifactId"), artifactId},
                       {QStringLiteral("status"), item.status},
                       {QStringLiteral("path"), item.localPath},
                       {QStringLiteral("relativePath"), item.relativePath.isEmpty() ? relativePath : item.relativePath},
                       {QStringLiteral("sha256"), item.mirroredSha256}};
}

QJsonObject ArtifactMirror::retryMirrorQueue()
{
    int attempted = 0;
    int acknowledged = 0;
    int expiredPurged = 0;
    int failed = 0;
    QJsonArray errors;
    // Each item counts once, as acknowledged, expired or failed. So attempted always equals the
    // sum of the other three, and each failure adds one error entry.
    for (const MirrorItem &item : m_store->listActiveMirrorItems()) {
        ++attempted;
        try {
            processQueueItem(item);
            ++acknowledged;
        } catch (const std::exception &error) {
            const QString text = QString::fromUtf8(error.what());
            (isExpiredFailure(text) ? expiredPurged : failed) += 1;
            recordFailure(item.id, text);
            errors.append(QJsonObject{{QStringLiteral("artifactId"), item.artifactId}, {QStringLiteral("error"), text}});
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
    // Without a flag there is no registered operation to cancel, which gets its own code rather
    // than the cancel failure.
    if (!cancelled)
        throw orvane::Failure("ORVANE_SIGN_ARTIFACT_REVEAL_OPERATION_NOT_REGISTERED",
                              "Artifact reveal operation was not registered.");
    checkCancelled(cancelled);
    const QString operationId = textOf(descriptor, "operationId");
    const QString artifactId = textOf(descriptor, "artifactId").trimmed();
    const QString relativePath = textOf(descriptor, "relativePath");
    const QString documentId = textOf(descriptor, "documentId").trimmed();
    const QString expected = textOf(descriptor, "expectedSha256").trimmed().toLower();

    const ArtifactLocation location = m_store->artifactStatus(artifactId, relativePath, documentId);
    // A local file whose hash cannot be read gets an empty hash. It is still answered when nothing
    // is expected, but with an expectation it falls through to a download.
    if (location.isLocal()) {
        const QString &path = location.answer.path;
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
                               {QStringLiteral("relativePath"), location.answer.relativePath},
                               {QStringLiteral("sha256"), sha256},
                               {QStringLiteral("resolutionSource"), location.answer.resolutionSource}};
        }
    }

    // Checked only after the local case, so a descriptor lacking a URL can still be answered from
    // a local file.
    const QString url = textOf(descriptor, "downloadUrl").trimmed();
    if (artifactId.isEmpty() || url.isEmpty() || relativePath.trimmed().isEmpty())
        throw orvane::Failure("ORVANE_SIGN_ARTIFACT_REVEAL_DESCRIPTOR_INCOMPLETE",
                              "Artifact reveal descriptor is incomplete.");
    const QStringList parts = cleanTargetParts(relativePath);
    // Unlike the queue, there is no fallback path here.
    if (parts.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_ARTIFACT_REVEAL_PATH_REQUIRED", "Artifact reveal target path is required.");
    const QString root = m_store->localRoot();
    const QString target = targetPath(root, parts);
    // Every outcome but Made, the root escape included, gets the one directory failure.
    if (LocalPathRules::makeFolderInside(root, QFileInfo(target).absolutePath()) != LocalPathRules::FolderOutcome::Made)
        throw orvane::Failure("ORVANE_SIGN_MIRROR_DIRECTORY_CREATE_FAILED",
                              "Could not create the artifact target directory.");

    const QJsonValue timeoutValue = descriptor.value(QLatin1String("timeoutMs"));
    // A missing or non-numeric timeout uses kMirrorTimeoutMs, and any value is clamped to [1000,
    // kMirrorTimeoutMs]; 200 becomes 1000.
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

    // The file is already in place; a cancel now only skips the records and the answer.
    checkCancelled(cancelled);
    const QString outputKind = textOr(descriptor, "outputKind", QStringLiteral("SIGNED"));
    ArtifactRecord record;
    record.artifactId = artifactId;
    record.path = path;
    record.sha256 = downloaded.sha256;
    // Lowercased, so "SIGNED" is stored as "signed", like the queue's fixed kind.
    record.kind = outputKind.toLower();
    record.documentId = documentId;
    m_store->recordArtifact(record);
    // A version is added only when none exists for this artifact and a local document already has
    // the server id. This path creates no document.
    if (!documentId.isEmpty() && !m_store->getVersion(artifactId)) {
        const QJsonObject document = m_store->getDocumentByServerId(documentId);
        if (!document.isEmpty()) {
            // The descriptor's type comes first, then the response's content type before any ';'.
            // "application/pdf; charset=binary" gives application/pdf, and an empty header gives
            // application/pdf as well.
            const QString mimeType = textOr(descriptor, "mimeType",
                                            downloaded.contentType.section(QLatin1Char(';'), 0, 0).trimmed().isEmpty()
                                                ? QStringLiteral("application/pdf")
                                                : downloaded.contentType.section(QLatin1Char(';'), 0, 0).trimmed());
            const QString defaultStatus =
                outputKind == QLatin1String("SIGNED") ? QStringLiteral("SIGNED") : QStringLiteral("LOCAL");
            VersionRecord version;
            version.id = artifactId;
            version.documentId = textOf(document, "id");
            version.serverDocumentId = documentId;
            version.kind = outputKind;
            version.path = path;
            version.relativePath = LocalPathRules::relativePath(root, path);
            version.sha256 = downloaded.sha256;
            // Taken from the downloaded byte count, which equals the file written or the identical
            // file reused.
            version.sizeBytes = downloaded.bytes;
            version.mimeType = mimeType;
            version.serverVersionId = artifactId;
            version.documentStatus = textOr(descriptor, "documentStatus", defaultStatus);
            m_store->upsertVersion(version);
        }
    }
    checkCancelled(cancelled);
    // mirrored is true only when a new file was moved into place. The source says whether an
    // identical file was reused or the download was committed.
    return QJsonObject{{QStringLiteral("preparedArtifactReveal"), true},
                       {QStringLiteral("operationId"), operationId},
                       {QStringLiteral("artifactId"), artifactId},
                       {QStringLiteral("mirrored"), !reuse},
                       {QStringLiteral("path"), path},
                       {QStringLiteral("relativePath"), LocalPathRules::relativePath(root, path)},
                       {QStringLiteral("sha256"), downloaded.sha256},
                       {QStringLiteral("resolutionSource"), reuse ? QStringLiteral("expected_hash") : QStringLiteral("download")}};
}
