#pragma once

#include <QString>
#include <QStringList>

// Signed Windows installers for the update feed, made on the spot: a minimal PE file padded to
// the wanted size, signed with osslsigncode under a test certificate authority of its own
// (leaf "Quorvent, UAB") and time-stamped by a local time-stamping key (no network). Each
// variant spoils one thing the desktop program must notice.
//
// Files in the folder: ca/ (root.pem, the test root the program may trust while the local
// update feed is allowed; keys and the other certificates) and one installer per build.
class UpdateInstallers
{
public:
    explicit UpdateInstallers(const QString &folder);

    // Makes the certificate set once (kept for later calls). Needs "openssl" and "osslsigncode".
    bool prepare(QString *error);
    QString testRootPath() const;

    // Writes OrvaneSignNextSetup-<version>.exe under `subfolder` of the folder, about `size`
    // bytes, signed as `variant` says; returns its path, or empty with *error set.
    QString build(const QString &variant, const QString &version, qint64 size, const QString &subfolder,
                  QString *error);

    // valid, other_signer, unsigned, no_timestamp, byte_changed, untrusted, expired
    static QStringList variants();
    // A minimal valid PE32 image of exactly `size` bytes (rounded up to 512), written to `path`.
    static bool writeMinimalPe(const QString &path, qint64 size);

private:
    bool run(const QString &program, const QStringList &arguments, QString *error, int timeoutMs = 120000) const;
    bool makeCertificate(const QString &name, const QString &subject, const QString &issuer,
                         const QString &extensions, const QString &validity, QString *error) const;
    QString caPath(const QString &file) const;

    QString m_folder;
};
