#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Signed Windows installers for the update feed, made on the spot: a minimal PE file with a
// version resource (product "Orvane Sign Next", the published version), padded to the wanted
// size, signed with osslsigncode under a test certificate authority of its own (leaf
// "Quorvent, UAB") and time-stamped by a local time-stamping key (no network). Each variant
// spoils one thing the desktop program must notice.
//
// Files in the folder: ca/ (root.pem, the test root the program may trust while the local
// update feed is allowed; keys, the other certificates, the root's certificate revocation list
// root.crl.der) and one installer per build.
class UpdateInstallers
{
public:
    explicit UpdateInstallers(const QString &folder);

    // Makes the certificate set once (kept for later calls). Needs "openssl" and "osslsigncode".
    bool prepare(QString *error);
    QString testRootPath() const;
    // The root's revocation list (DER), present once a "crl_listed" or "revoked" installer was built.
    QString crlPath() const;
    // Where the "crl_listed" and "revoked" variants' certificates say their revocation list is
    // (the stand-in serves crlPath() there); each certificate is made for that address on first use.
    void setCrlUrl(const QString &url) { m_crlUrl = url; }

    // Writes OrvaneSignNextSetup-<version>.exe under `subfolder` of the folder, about `size`
    // bytes, signed as `variant` says; returns its path, or empty with *error set.
    QString build(const QString &variant, const QString &version, qint64 size, const QString &subfolder,
                  QString *error);

    // valid, other_signer, unsigned, no_timestamp, byte_changed, untrusted, expired,
    // smuggled_cn, foreign_timestamp, no_code_signing, wrong_version, no_version,
    // crl_unreachable, crl_listed, revoked
    static QStringList variants();
    // The version the "wrong_version" variant's resource states, whatever the manifest says.
    static QString wrongVersion() { return QStringLiteral("0.1.0"); }

    // A VS_VERSIONINFO block naming the product and its version (ProductName, ProductVersion,
    // FileVersion, CompanyName in one string table).
    static QByteArray versionInfo(const QString &productName, const QString &productVersion);
    // A minimal valid PE32 image of `size` bytes or a little more (the code section rounded up
    // to 512 bytes), with `versionInfo` as its RT_VERSION resource when it is not empty.
    static bool writeMinimalPe(const QString &path, qint64 size, const QByteArray &versionInfo = QByteArray());
    // The same image in memory, for small sizes (parser tests).
    static QByteArray minimalPe(qint64 size, const QByteArray &versionInfo = QByteArray());

private:
    bool run(const QString &program, const QStringList &arguments, QString *error, int timeoutMs = 120000) const;
    bool makeCertificate(const QString &name, const QString &subject, const QString &issuer,
                         const QString &extensions, const QString &validity, QString *error) const;
    // A signer whose certificate names m_crlUrl as its revocation list, revoked or not, and the
    // root's CRL written again.
    bool prepareCrlSigner(bool revoked, QString *name, QString *error) const;
    QString caPath(const QString &file) const;

    QString m_folder;
    QString m_crlUrl;
};
