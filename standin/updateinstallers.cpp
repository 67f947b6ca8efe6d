#include "updateinstallers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtEndian>

#include <cstring>

namespace {

const char kExtensions[] = R"([ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[leaf]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[tsa]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
)";

// "openssl ca" settings for the one certificate with chosen dates (the expired signer).
const char kCaConfig[] = R"([ca]
default_ca=d
[d]
database=index.txt
new_certs_dir=.
serial=serial.txt
default_md=sha256
policy=p
unique_subject=no
[p]
commonName=supplied
)";

void put16(QByteArray &b, int at, quint16 v) { qToLittleEndian(v, b.data() + at); }
void put32(QByteArray &b, int at, quint32 v) { qToLittleEndian(v, b.data() + at); }

}  // namespace

UpdateInstallers::UpdateInstallers(const QString &folder) : m_folder(folder) {}

QStringList UpdateInstallers::variants()
{
    return {QStringLiteral("valid"),        QStringLiteral("other_signer"), QStringLiteral("unsigned"),
            QStringLiteral("no_timestamp"), QStringLiteral("byte_changed"), QStringLiteral("untrusted"),
            QStringLiteral("expired")};
}

QString UpdateInstallers::caPath(const QString &file) const
{
    return QDir(m_folder).filePath(QStringLiteral("ca/") + file);
}

QString UpdateInstallers::testRootPath() const { return caPath(QStringLiteral("root.pem")); }

bool UpdateInstallers::run(const QString &program, const QStringList &arguments, QString *error, int timeoutMs) const
{
    QProcess process;
    process.setWorkingDirectory(QDir(m_folder).filePath(QStringLiteral("ca")));
    process.start(program, arguments);
    if (!process.waitForStarted(10000) || !process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        if (error)
            *error = program + QLatin1String(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        return false;
    }
    return true;
}

bool UpdateInstallers::makeCertificate(const QString &name, const QString &subject, const QString &issuer,
                                       const QString &extensions, const QString &validity, QString *error) const
{
    const QString key = name + QLatin1String(".key");
    const QString pem = name + QLatin1String(".pem");
    const QStringList keyArgs{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                              QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                              key, QStringLiteral("-subj"), subject};
    if (issuer.isEmpty()) {
        return run(QStringLiteral("openssl"),
                   QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + keyArgs
                       + QStringList{QStringLiteral("-out"), pem, QStringLiteral("-days"), QStringLiteral("3650"),
                                     QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                     QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                   error);
    }
    const QString csr = name + QLatin1String(".csr");
    if (!run(QStringLiteral("openssl"), QStringList{QStringLiteral("req")} + keyArgs + QStringList{QStringLiteral("-out"), csr},
             error))
        return false;
    if (validity.isEmpty()) {
        return run(QStringLiteral("openssl"),
                   {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr, QStringLiteral("-CA"),
                    issuer + QLatin1String(".pem"), QStringLiteral("-CAkey"), issuer + QLatin1String(".key"),
                    QStringLiteral("-days"),
                    QStringLiteral("3650"), QStringLiteral("-extfile"), QStringLiteral("ext.cnf"),
                    QStringLiteral("-extensions"), extensions, QStringLiteral("-out"), pem},
                   error);
    }
    // A signer whose certificate ran out long ago: "openssl ca" is the tool that takes dates.
    const QStringList dates = validity.split(QLatin1Char(' '));
    return run(QStringLiteral("openssl"),
               {QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-config"), QStringLiteral("ca.cnf"),
                QStringLiteral("-cert"), issuer + QLatin1String(".pem"), QStringLiteral("-keyfile"),
                issuer + QLatin1String(".key"), QStringLiteral("-in"), csr, QStringLiteral("-out"), pem,
                QStringLiteral("-startdate"), dates.value(0), QStringLiteral("-enddate"), dates.value(1),
                QStringLiteral("-extfile"), QStringLiteral("ext.cnf"), QStringLiteral("-extensions"), extensions,
                QStringLiteral("-notext")},
               error);
}

bool UpdateInstallers::prepare(QString *error)
{
    const QDir ca(QDir(m_folder).filePath(QStringLiteral("ca")));
    if (ca.exists(QStringLiteral("complete")))
        return true;
    if (!QDir().mkpath(ca.path())) {
        if (error)
            *error = QStringLiteral("cannot create ") + ca.path();
        return false;
    }
    auto writeText = [&](const QString &name, const QByteArray &text) {
        QFile file(ca.filePath(name));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
    };
    if (!writeText(QStringLiteral("ext.cnf"), kExtensions) || !writeText(QStringLiteral("ca.cnf"), kCaConfig)
        || !writeText(QStringLiteral("index.txt"), QByteArray()) || !writeText(QStringLiteral("serial.txt"), "1000\n")) {
        if (error)
            *error = QStringLiteral("cannot write the CA settings");
        return false;
    }
    const QString publisher = QStringLiteral("/CN=Quorvent, UAB");
    const bool made =
        makeCertificate(QStringLiteral("root"), QStringLiteral("/CN=Orvane Update Test Root"), QString(), QString(), QString(), error)
        && makeCertificate(QStringLiteral("signer"), QStringLiteral("/C=LT/O=Quorvent/CN=Quorvent, UAB"), QStringLiteral("root"),
                           QStringLiteral("leaf"), QString(), error)
        && makeCertificate(QStringLiteral("other"), QStringLiteral("/CN=Kitas leidejas, UAB"), QStringLiteral("root"),
                           QStringLiteral("leaf"), QString(), error)
        && makeCertificate(QStringLiteral("tsa"), QStringLiteral("/CN=Orvane Update Test TSA"), QStringLiteral("root"),
                           QStringLiteral("tsa"), QString(), error)
        && makeCertificate(QStringLiteral("expired"), publisher, QStringLiteral("root"), QStringLiteral("leaf"),
                           QStringLiteral("20200101000000Z 20210101000000Z"), error)
        && makeCertificate(QStringLiteral("foreignroot"), QStringLiteral("/CN=Untrusted Root"), QString(), QString(), QString(),
                           error)
        && makeCertificate(QStringLiteral("foreign"), publisher, QStringLiteral("foreignroot"), QStringLiteral("leaf"), QString(),
                           error)
        && makeCertificate(QStringLiteral("foreigntsa"), QStringLiteral("/CN=Untrusted TSA"), QStringLiteral("foreignroot"),
                           QStringLiteral("tsa"), QString(), error);
    return made && writeText(QStringLiteral("complete"), "1\n");
}

bool UpdateInstallers::writeMinimalPe(const QString &path, qint64 size)
{
    // DOS header, "PE\0\0", COFF header (i386, one section), PE32 optional header with 16 data
    // directories (the certificate table among them), one ".text" section holding a "ret".
    constexpr int kHeaders = 0x200;
    const qint64 raw = qMax<qint64>(0x200, ((size - kHeaders) + 0x1FF) / 0x200 * 0x200);
    QByteArray head(kHeaders, '\0');
    head[0] = 'M';
    head[1] = 'Z';
    put32(head, 0x3C, 0x40);
    std::memcpy(head.data() + 0x40, "PE\0\0", 4);
    const int coff = 0x44;
    put16(head, coff + 0, 0x14C);
    put16(head, coff + 2, 1);
    put16(head, coff + 16, 224);
    put16(head, coff + 18, 0x0102);
    const int opt = coff + 20;
    put16(head, opt + 0, 0x10B);
    put32(head, opt + 4, quint32(raw));
    put32(head, opt + 16, 0x1000);
    put32(head, opt + 20, 0x1000);
    put32(head, opt + 28, 0x400000);
    put32(head, opt + 32, 0x1000);
    put32(head, opt + 36, 0x200);
    put16(head, opt + 40, 4);
    put16(head, opt + 48, 4);
    put32(head, opt + 56, quint32(0x1000 + (raw + 0xFFF) / 0x1000 * 0x1000));
    put32(head, opt + 60, kHeaders);
    put16(head, opt + 68, 2);
    put32(head, opt + 72, 0x100000);
    put32(head, opt + 76, 0x1000);
    put32(head, opt + 80, 0x100000);
    put32(head, opt + 84, 0x1000);
    put32(head, opt + 92, 16);
    const int section = opt + 224;
    std::memcpy(head.data() + section, ".text", 5);
    put32(head, section + 8, quint32(raw));
    put32(head, section + 12, 0x1000);
    put32(head, section + 16, quint32(raw));
    put32(head, section + 20, kHeaders);
    put32(head, section + 36, 0x60000020);

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(head) != head.size())
        return false;
    QByteArray block(1024 * 1024, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 131) >> 3);
    block[0] = char(0xC3);
    for (qint64 left = raw; left > 0;) {
        const qint64 n = qMin<qint64>(left, block.size());
        if (file.write(block.constData(), n) != n)
            return false;
        left -= n;
    }
    return file.flush();
}

QString UpdateInstallers::build(const QString &variant, const QString &version, qint64 size, const QString &subfolder,
                                QString *error)
{
    if (!variants().contains(variant)) {
        if (error)
            *error = QStringLiteral("unknown installer variant ") + variant;
        return QString();
    }
    if (!prepare(error))
        return QString();
    const QDir target(QDir(m_folder).filePath(subfolder));
    QDir().mkpath(target.path());
    const QString name = QStringLiteral("OrvaneSignNextSetup-%1.exe").arg(version);
    const QString output = target.filePath(name);
    const QString plain = output + QLatin1String(".unsigned");
    // The signature adds a few kilobytes; the image leaves room for it.
    if (!writeMinimalPe(plain, qMax<qint64>(1024, size - 8192))) {
        if (error)
            *error = QStringLiteral("cannot write ") + plain;
        return QString();
    }
    QFile::remove(output);
    if (variant == QLatin1String("unsigned")) {
        QFile::rename(plain, output);
        return output;
    }
    QString signer = QStringLiteral("signer");
    QString tsa = QStringLiteral("tsa");
    if (variant == QLatin1String("other_signer"))
        signer = QStringLiteral("other");
    else if (variant == QLatin1String("expired"))
        signer = QStringLiteral("expired");
    else if (variant == QLatin1String("untrusted")) {
        signer = QStringLiteral("foreign");
        tsa = QStringLiteral("foreigntsa");
    }
    QStringList arguments{QStringLiteral("sign"), QStringLiteral("-certs"), signer + QLatin1String(".pem"),
                          QStringLiteral("-key"), signer + QLatin1String(".key"), QStringLiteral("-h"), QStringLiteral("sha256"),
                          QStringLiteral("-n"), QStringLiteral("Orvane Sign Next")};
    if (variant != QLatin1String("no_timestamp"))
        arguments << QStringLiteral("-TSA-certs") << tsa + QLatin1String(".pem") << QStringLiteral("-TSA-key")
                  << tsa + QLatin1String(".key");
    arguments << QStringLiteral("-in") << plain << QStringLiteral("-out") << output;
    const bool signedOk = run(QStringLiteral("osslsigncode"), arguments, error, 600000);
    QFile::remove(plain);
    if (!signedOk)
        return QString();
    if (variant == QLatin1String("byte_changed")) {
        // One byte of the signed code changes after signing.
        QFile file(output);
        if (!file.open(QIODevice::ReadWrite) || !file.seek(0x200 + 17)) {
            if (error)
                *error = QStringLiteral("cannot change ") + output;
            return QString();
        }
        char byte = 0;
        file.getChar(&byte);
        file.seek(0x200 + 17);
        file.putChar(char(byte ^ 0x5A));
    }
    return output;
}
