#pragma once
// PINs the user asked to keep (the high-risk option of the PIN prompt), one file per token in
// the stored-PIN folder, protected like the device secret:
//   <name>.dpapi           the PIN
//   <name>.attempts.dpapi  a record that a stored PIN of this token was rejected, and when
//   install-nonce.dpapi    a random nonce of this installation
// <name> is the first 32 hex digits of SHA-256 over the nonce, the token serial and its label,
// so a file name says nothing about the token without the nonce. Files are 0600 in a 0700
// folder and written through a temporary file and a rename; only regular files are read (a
// symbolic link or a FIFO in their place is not followed).
//
// A kept PIN lets any local program that can start the host sign without asking the user, so
// the host guards what it hands out: load() gives a token's PIN at most once per object (the
// host makes one per run), and never a PIN file that a recorded rejection came after.
// Threading: one object per run on the host's one thread. Failures: load() gives null, save()
// false; reject() does its best.

#include "lockedsecretbuffer.h"

#include <QDateTime>
#include <QSet>
#include <QString>

#include <memory>
#include <string>

namespace orvane::nativehost {

class StoredPins {
public:
    explicit StoredPins(QString folder);

    QString folder() const { return m_folder; }

    // The token's file name stem; empty when there is no installation nonce (and `create` is
    // false, or one cannot be made). Reading needs no nonce to be made: without one no PIN
    // was ever stored.
    QString nameFor(const std::string &tokenSerial, const std::string &tokenLabel, bool create);

    // The stored PIN in locked memory, or null when there is none, it cannot be unprotected, it
    // was handed out before by this object, or the attempts record says the token rejected a
    // stored PIN after this file was written (such a file is stale and is deleted).
    std::unique_ptr<orvane::ipc::LockedSecretBuffer> load(const QString &name);
    bool save(const QString &name, const orvane::ipc::LockedSecretBuffer &pin) const;
    // The token refused the stored PIN (or accepted another one): the file goes and the attempts
    // file records it.
    void reject(const QString &name) const;

    QString pinPath(const QString &name) const;
    QString attemptsPath(const QString &name) const;
    QString noncePath() const;

private:
    QByteArray installNonce(bool create);
    bool writePrivate(const QString &path, const QByteArray &bytes) const;

    bool rejectedSince(const QString &name, const QDateTime &pinWritten) const;

    QString m_folder;
    QByteArray m_nonce;
    QSet<QString> m_handedOut;
};

}  // namespace orvane::nativehost
