#pragma once

#include <QByteArray>

// Protects secrets for the current user (the app's device secret, the native host's stored
// PINs), in place of Windows DPAPI.
//
// Linux: AES-256-GCM under a random per-user key. The key lives in the Secret Service
// (through QtKeychain, used only after a probe shows that a daemon answers on the session
// bus), else in a key file of mode 0600 inside a 0700 folder, created with O_EXCL|O_NOFOLLOW.
// The blob header names the keeper of its key, and a key is never looked up in the other
// keeper, so a key is never split across two places.
//
// Windows (planned): CryptProtectData / CryptUnprotectData with the description
// "Orvane Sign device secret", no entropy, no prompt, no flags.
namespace SecretProtector {

// The protected blob, or an empty array when protection failed.
QByteArray protect(const QByteArray &plain);
QByteArray protect(const char *plain, qsizetype size);
// The plain bytes, or nothing (ok false) when the blob is not ours or another user's key made it.
QByteArray unprotect(const QByteArray &blob, bool *ok);
// The plain bytes written straight into caller memory (a locked buffer for a PIN) of
// `capacity` bytes, at least plainSizeOf(blob); false (and the memory wiped) otherwise.
qsizetype plainSizeOf(const QByteArray &blob);   // -1 when the blob is too short to be ours
bool unprotectInto(const QByteArray &blob, unsigned char *out, qsizetype capacity, qsizetype *size);

// Where the key file lives (tests look at its permissions).
QString keyFilePath();

}  // namespace SecretProtector
