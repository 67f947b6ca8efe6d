#pragma once
// A SoftHSM2 token made for one test (or benchmark) run under a temporary folder: its own
// SOFTHSM2_CONF, the p11-kit user configuration under HOME registering SoftHSM2 and switching
// the other registered modules off, one initialised token, and objects imported with
// pkcs11-tool. (p11-kit reads no user configuration for root: there the system's SoftHSM2
// registration serves, and SOFTHSM2_CONF still limits it to this token.)

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace softhsm {

inline const char kModule[] = "/usr/lib/softhsm/libsofthsm2.so";
inline const char kUserPin[] = "1234";
inline const char kSoPin[] = "5678";

inline bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
        return false;
    }
    return true;
}

// Writes a SoftHSM2 configuration whose tokens live in `folder`/tokens and returns its path
// (empty on failure). The caller exports it as SOFTHSM2_CONF.
inline QString writeConfig(const QString &folder)
{
    const QString tokens = folder + QLatin1String("/tokens");
    if (!QDir().mkpath(tokens))
        return {};
    QFile conf(folder + QLatin1String("/softhsm2.conf"));
    if (!conf.open(QIODevice::WriteOnly))
        return {};
    conf.write("directories.tokendir = " + tokens.toUtf8() + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    return conf.fileName();
}

// Registers SoftHSM2 for p11-kit under the current HOME and switches the other modules off.
inline bool registerForP11Kit()
{
    const QString modules = QDir::home().filePath(QStringLiteral(".config/pkcs11/modules"));
    if (!QDir().mkpath(modules))
        return false;
    auto write = [&modules](const char *name, const QByteArray &text) {
        QFile file(modules + '/' + name);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    return write("softhsm2.module", QByteArray("module: ") + kModule + '\n')
        && write("opensc-pkcs11.module", "enable-in: orvane-no-program\n")
        && write("p11-kit-trust.module", "enable-in: orvane-no-program\n");
}

// SOFTHSM2_CONF for a token in `folder`, registered for p11-kit, with one token initialised.
inline bool createToken(const QString &folder, const QString &label)
{
    const QString conf = writeConfig(folder);
    if (conf.isEmpty() || !registerForP11Kit())
        return false;
    qputenv("SOFTHSM2_CONF", conf.toUtf8());
    return run(QStringLiteral("softhsm2-util"), {"--init-token", "--free", "--label", label, "--pin", kUserPin,
                                                 "--so-pin", kSoPin});
}

// Imports DER bytes as an object of `type` ("privkey", "pubkey", "cert") with the CKA_ID and label.
inline bool importObject(const QString &scratchFolder, const QByteArray &der, const char *type, const QByteArray &id,
                         const QString &label, const char *pin = kUserPin)
{
    const QString path = scratchFolder + QLatin1String("/object.der");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(der) != der.size())
        return false;
    file.close();
    return run(QStringLiteral("pkcs11-tool"), {"--module", kModule, "--login", "--pin", pin, "--write-object", path,
                                               "--type", type, "--id", id.toHex(), "--label", label});
}

// One signer: its private key, public key and certificate under one CKA_ID and label.
inline bool importSigner(const QString &scratchFolder, const QByteArray &privateKeyDer, const QByteArray &publicKeyDer,
                         const QByteArray &certificateDer, const QByteArray &id, const QString &label)
{
    return importObject(scratchFolder, privateKeyDer, "privkey", id, label)
        && importObject(scratchFolder, publicKeyDer, "pubkey", id, label)
        && importObject(scratchFolder, certificateDer, "cert", id, label);
}

inline bool changeUserPin(const QString &oldPin, const QString &newPin)
{
    return run(QStringLiteral("pkcs11-tool"),
               {"--module", kModule, "--login", "--pin", oldPin, "--change-pin", "--new-pin", newPin});
}

}  // namespace softhsm
