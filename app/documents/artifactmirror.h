#pragma once

#include "store/mirroritem.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class LocalStore;
class SignApiClient;

// Brings signed results (artifacts) from the service into the local root: the mirror queue
// (download, verify, write, record, acknowledge) and the worker part of a reveal. Downloads are
// streamed into a hidden temporary file beside the target and hashed as they arrive, so no
// artifact is held in memory and a crash never leaves a partial file under the final name; the
// final name is taken only if nothing exists there (a user's file is never replaced).
//
// Runs on one worker thread with that thread's store and API client. Failures are thrown as
// orvane::Failure, with the code alone inside queue processing.
class ArtifactMirror
{
public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;

    ArtifactMirror(LocalStore *store, SignApiClient *client);

    // The cleaned path parts of a relative target path: slashes of either kind, each part
    // through the file-name rule, ".pdf" added to a last part without a suffix. An empty
    // result means no part was left.
    static QStringList cleanTargetParts(const QString &relativePath);
    // The absolute target inside `root` (resolved through links), or a throw of the
    // outside-root failure.
    static QString targetPath(const QString &root, const QStringList &parts);
    // Where the content with this hash goes: the target itself when free, the target when it
    // holds the same content (reuse), else the first free "name_N.suffix" (N = 1 … 99).
    static QString chooseFinalPath(const QString &root, const QString &target, const QString &sha256, bool *reuse);
    // The expiry rule: the service no longer has the artifact.
    static bool isExpiredFailure(const QString &failureText);

    QJsonObject mirrorArtifact(const QJsonObject &descriptor);
    QJsonObject retryMirrorQueue();
    // Downloads, records and acknowledges one queue item; returns it as stored afterwards.
    MirrorItem processQueueItem(MirrorItem item);
    // The worker part of a reveal; `cancelled` is the operation's flag (null: not registered).
    QJsonObject prepareReveal(const QJsonObject &descriptor, const CancelFlag &cancelled);

    static constexpr int kMirrorTimeoutMs = 120000;
    static constexpr int kAcknowledgeTimeoutMs = 30000;
    static constexpr qint64 kRevealMaxBytes = 52428800;

private:
    struct Downloaded
    {
        QString temporaryPath;
        QString sha256;
        qint64 bytes = 0;
        QString contentType;
    };

    // Where mirrorDescriptor put an item's file.
    struct Mirrored
    {
        QString path;
        QString relativePath;
        QString sha256;
    };

    // The file of one queue item: downloaded, checked, written and recorded as an artifact.
    Mirrored mirrorDescriptor(const MirrorItem &item);
    Downloaded download(const QString &url, int timeoutMs, const QString &folder, qint64 maxBytes,
                        const CancelFlag &cancelled);
    void acknowledge(const MirrorItem &item);
    // Marks the item FAILED, or EXPIRED_PURGED when the service no longer has the artifact.
    void recordFailure(const QString &idOrArtifactId, const QString &failureText);

    LocalStore *m_store;
    SignApiClient *m_client;
};
