#pragma once
// A row of the mirror queue as MirrorQueue takes it in and hands it out, the change an update
// makes to one, and the queue's counts. Plain values: no thread rule, nothing fails.

#include <QString>

#include <optional>

// One artifact the mirror brings into the local root. A null text is a NULL column: the
// optional ones (localVersionId, localPath, mirroredSha256, serverJobId) are NULL or empty
// until known. As an enqueue record, empty id, outputKind, documentStatus and mimeType take
// their defaults, and the columns the queue keeps (local version, attempts, times) are not read.
struct MirrorItem
{
    QString id;
    QString artifactId;
    QString localDocumentId;
    QString serverDocumentId;
    QString serverVersionId;
    QString downloadUrl;
    QString expectedSha256;
    QString relativePath;
    QString outputKind;
    QString documentStatus;
    QString mimeType;
    QString localVersionId;
    QString localPath;
    QString mirroredSha256;
    QString status;
    qint64 attempts = 0;
    QString lastError;
    QString serverJobId;
    QString createdAt;
    QString updatedAt;
};

// What an update changes: each field that is set replaces the stored value (an empty text
// clears an optional column); the others stay.
struct MirrorItemPatch
{
    std::optional<QString> status;
    std::optional<QString> localVersionId;
    std::optional<QString> localPath;
    std::optional<QString> mirroredSha256;
    std::optional<QString> lastError;
    bool incrementAttempts = false;

    // A new status with the error that goes with it (none clears the stored one).
    static MirrorItemPatch toStatus(const QString &status, const QString &lastError = QString())
    {
        MirrorItemPatch patch;
        patch.status = status;
        patch.lastError = lastError;
        return patch;
    }
};

struct MirrorCounts
{
    qint64 pending = 0;   // QUEUED, RUNNING or MIRRORED
    qint64 failed = 0;
};
