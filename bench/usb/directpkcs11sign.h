#pragma once
// The reference of the USB benchmark: one RSA PKCS#1 v1.5 signature of one digest made
// directly over PKCS#11 in this process (module load, session, login, sign), as fast as the
// token can be reached without the native host's process and protocol around it.

#include <QByteArray>
#include <QString>

namespace usbbench {

// Milliseconds for one whole direct sign with the first key of the first token of `module`;
// negative when it failed. `signature` receives the signature when given.
double directPkcs11SignMs(const QString &module, const QByteArray &pin, const QByteArray &sha256Digest,
                          QByteArray *signature = nullptr);

}  // namespace usbbench
