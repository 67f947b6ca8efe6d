#pragma once
// PINs the user asked to keep (the high-risk option of the PIN prompt), one file per token in
// the stored-PIN folder, protected like the device secret:
//   <name>.dpapi           the PIN
//   <name>.attempts.dpapi  a record that a stored PIN of this token was rejected
//   install-nonce.dpapi    a random nonce of this installation
// <name> is the first 32 hex digits of SHA-256 over the nonce, the token serial and its label,
// so a file name says nothing about the token without the nonce. Files are 0600 in a 0700
// folder and written through a temporary file and a rename.

#include "lockedsecretbuffer.h"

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

    // The stored PIN in locked memory, or null when there is none or it cannot be unprotected.
    std::unique_ptr<orvane::ipc::LockedSecretBuffer> load(const QString &name) const;
    bool save(const QString &name, const orvane::ipc::LockedSecretBuffer &pin) const;
    // The token refused the stored PIN: the file goes and the attempts file records it.
    void reject(const QString &name) const;

    QString pinPath(const QString &name) const;
    QString attemptsPath(const QString &name) const;
    QString noncePath() const;

private:
    QByteArray installNonce(bool create);
    bool writePrivate(const QString &path, const QByteArray &bytes) const;

    QString m_folder;
    QByteArray m_nonce;
};

}  // namespace orvane::nativehost
