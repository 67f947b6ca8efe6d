/*
 * Produces small Windows executables in many signing variants, each a PE image whose signature,
 * signer certificate, timestamp or version resource is right or wrong in one chosen way. prepare()
 * creates, once per folder, a private certificate authority under ca/ by running openssl. build()
 * writes an unsigned image with writeMinimalPe() and signs it with osslsigncode, using the
 * certificates the variant picks. The image bytes come from minimalPeLayout(), which lays out the
 * headers, a code section and an optional version resource assembled with versionBlock(). Every
 * openssl and osslsigncode run uses ca/ as its working folder, so relative file names in the
 * arguments and in ca.cnf resolve there, and m_crlUrl must be set before the crl_listed and
 * revoked variants are built.
 */
#include "updateinstallers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtEndian>

#include <cstring>

namespace {

// Extension sections for openssl's -extensions option, read from ext.cnf: leaf for code-signing
// signers, leafnoeku without an extended key usage, leafunreachable with a revocation list
// distribution point of its own, and tsa for the timestamping authorities.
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
[leafnoeku]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[leafunreachable]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
crlDistributionPoints=URI:http://127.0.0.1:1/orvane-test-root.crl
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

// The "crl_listed" and "revoked" signers' extensions: a leaf whose revocation list is at %1.
const char kCrlSignerExtensions[] = R"([leafcdp]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
crlDistributionPoints=URI:%1
)";

// Written again when the set of certificates grows, so an older folder is made anew.
const QLatin1String kCompleteMarker("complete-2");

// Writes v little-endian at byte offset at; the caller must have sized b to hold at + 2 bytes, as
// nothing is checked.
void put16(QByteArray &b, int at, quint16 v) { qToLittleEndian(v, b.data() + at); }
// Same as put16 for four bytes; b must hold at + 4 bytes.
void put32(QByteArray &b, int at, quint32 v) { qToLittleEndian(v, b.data() + at); }

// Rounds value up to a multiple of to: alignUp(5, 4) = 8 and alignUp(8, 4) = 8; to must be
// positive.
qint64 alignUp(qint64 value, qint64 to) { return (value + to - 1) / to * to; }

// A VS_VERSIONINFO block: length, value length, type, key, then the value and the children,
// each aligned to 32 bits.
QByteArray versionBlock(const QString &key, const QByteArray &value, int valueLength, bool text,
                        const QList<QByteArray> &children)
{
    // The total length at offset 0 is written last, once the children are in; valueLength is
    // stored as given, and callers pass characters for text values and bytes otherwise.
    QByteArray block(6, '\0');
    put16(block, 2, quint16(valueLength));
    put16(block, 4, text ? 1 : 0);
    // The key goes out as UTF-16LE with its terminating NUL, low byte first, then high byte.
    for (const QChar c : key + QChar(0))
        block.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
    // Padding after the key and before each child brings the offset to a multiple of 4: for key
    // "A" the header and key take 6 + 4 = 10 bytes, padded to 12. Nothing pads after the last
    // child.
    block.append(QByteArray(int(alignUp(block.size(), 4) - block.size()), '\0'));
    block.append(value);
    for (const QByteArray &child : children) {
        block.append(QByteArray(int(alignUp(block.size(), 4) - block.size()), '\0'));
        block.append(child);
    }
    put16(block, 0, quint16(block.size()));
    return block;
}

// A string entry whose value is UTF-16LE with a NUL and whose length counts characters including
// that NUL, so "1.2" takes 8 bytes and a value length of 4.
QByteArray versionString(const QString &key, const QString &value)
{
    QByteArray utf16;
    for (const QChar c : value + QChar(0))
        utf16.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
    return versionBlock(key, utf16, int(value.size() + 1), true, {});
}

// The resource section: type RT_VERSION (16) → name 1 → language 0x0409 → the data, which
// follows the directories.
QByteArray resourceSection(const QByteArray &versionInfo, quint32 sectionRva)
{
    // Three directories of 16 bytes, each followed by one 8-byte entry, sit at offsets 0, 24 and
    // 48, then the 16-byte data entry at 72: 88 bytes in all before the version data.
    QByteArray section(88, '\0');
    put16(section, 14, 1);
    put32(section, 16, 16);
    // An entry whose offset has the top bit set points to a further directory, here the one at 24;
    // these offsets count from the start of the section.
    put32(section, 20, 0x80000000u | 24);
    put16(section, 24 + 14, 1);
    put32(section, 40, 1);
    put32(section, 44, 0x80000000u | 48);
    put16(section, 48 + 14, 1);
    put32(section, 64, 0x0409);
    // This last entry has no top bit, so offset 72 is a data entry rather than a directory.
    put32(section, 68, 72);
    // The data entry holds an RVA, not a section offset, which is why the section's own RVA is
    // needed: the version data sits right after the 88 bytes.
    put32(section, 72, sectionRva + 88);
    put32(section, 76, quint32(versionInfo.size()));
    section.append(versionInfo);
    return section;
}

// The headers of the image, the size of its code section and its resource section.
struct MinimalPeLayout
{
    // The first 0x200 bytes of the file: the DOS fields, the PE headers and the section table.
    QByteArray head;
    // Raw size of the code section, a multiple of 0x200 and never less than 0x200.
    qint64 codeBytes = 0;
    QByteArray resources;   // raw, padded to 512 bytes; empty without a version resource
};

MinimalPeLayout minimalPeLayout(qint64 size, const QByteArray &versionInfo)
{
    // DOS header, "PE\0\0", COFF header (i386), PE32 optional header with 16 data directories
    // (the resource and certificate tables among them), a ".text" section holding a "ret" and,
    // with a version resource, a ".rsrc" section.
    constexpr int kHeaders = 0x200;
    MinimalPeLayout layout;
    // Code fills what is left after the headers, rounded up to 0x200: for size 10000 it takes
    // alignUp(9488, 0x200) = 9728 bytes, and a size of 0x200 or less still gets 0x200. The headers
    // and resources come on top, so the file can exceed size.
    const qint64 raw = qMax<qint64>(0x200, alignUp(size - kHeaders, 0x200));
    layout.codeBytes = raw;
    // Code is mapped at RVA 0x1000 and the resources at the next 0x1000 boundary after it; for the
    // 9728-byte example that is 0x1000 + 0x3000 = 0x4000. File offsets, by contrast, advance in
    // 0x200 steps.
    const quint32 resourceRva = quint32(0x1000 + alignUp(raw, 0x1000));
    // The resource section needs its own RVA for its data entry, so it is built only once
    // resourceRva is known.
    QByteArray resources = versionInfo.isEmpty() ? QByteArray() : resourceSection(versionInfo, resourceRva);
    // resourceBytes keeps the unpadded size for the virtual size and the data directory, while
    // resources.size() after padding is the raw size in the file.
    const qint64 resourceBytes = resources.size();
    if (!resources.isEmpty())
        resources.append(QByteArray(int(alignUp(resources.size(), 0x200) - resources.size()), '\0'));
    layout.resources = resources;

    QByteArray &head = layout.head;
    head = QByteArray(kHeaders, '\0');
    head[0] = 'M';
    head[1] = 'Z';
    // Offset 0x3C points at the signature written at 0x40, so the COFF header begins at 0x44 and
    // the optional header 20 bytes after it.
    put32(head, 0x3C, 0x40);
    std::memcpy(head.data() + 0x40, "PE\0\0", 4);
    const int coff = 0x44;
    put16(head, coff + 0, 0x14C);
    // The section count is 2 only when a resource section follows the code.
    put16(head, coff + 2, resources.isEmpty() ? 1 : 2);
    // 224 is the optional header size, which is also why the section table starts at opt + 224.
    put16(head, coff + 16, 224);
    put16(head, coff + 18, 0x0102);
    const int opt = coff + 20;
    put16(head, opt + 0, 0x10B);
    put32(head, opt + 4, quint32(raw));
    put32(head, opt + 8, quint32(resources.size()));
    put32(head, opt + 16, 0x1000);
    put32(head, opt + 20, 0x1000);
    put32(head, opt + 28, 0x400000);
    put32(head, opt + 32, 0x1000);
    put32(head, opt + 36, 0x200);
    put16(head, opt + 40, 4);
    put16(head, opt + 48, 4);
    // The image ends at the 0x1000 boundary after the last section: for the 9728-byte code without
    // resources, 0x1000 + 0x3000 = 0x4000.
    const qint64 imageEnd = resources.isEmpty() ? 0x1000 + alignUp(raw, 0x1000) : resourceRva + alignUp(resourceBytes, 0x1000);
    put32(head, opt + 56, quint32(imageEnd));
    put32(head, opt + 60, kHeaders);
    put16(head, opt + 68, 2);
    put32(head, opt + 72, 0x100000);
    put32(head, opt + 76, 0x1000);
    put32(head, opt + 80, 0x100000);
    put32(head, opt + 84, 0x1000);
    // All 16 data directories are declared; only the resource entry, index 2, is filled here.
    put32(head, opt + 92, 16);
    const int section = opt + 224;
    std::memcpy(head.data() + section, ".text", 5);
    put32(head, section + 8, quint32(raw));
    put32(head, section + 12, 0x1000);
    put32(head, section + 16, quint32(raw));
    // The code's raw data starts right after the headers at file offset 0x200, which build()
    // relies on when it changes a byte for the byte_changed variant.
    put32(head, section + 20, kHeaders);
    put32(head, section + 36, 0x60000020);
    if (!resources.isEmpty()) {
        put32(head, opt + 96 + 2 * 8, resourceRva);
        put32(head, opt + 96 + 2 * 8 + 4, quint32(resourceBytes));
        const int rsrc = section + 40;
        std::memcpy(head.data() + rsrc, ".rsrc", 5);
        put32(head, rsrc + 8, quint32(resourceBytes));
        put32(head, rsrc + 12, resourceRva);
        put32(head, rsrc + 16, quint32(resources.size()));
        // The resource data follows the code in the file, at 0x200 + raw.
        put32(head, rsrc + 20, quint32(kHeaders + raw));
        put32(head, rsrc + 36, 0x40000040);
    }
    return layout;
}

// A 1 MiB filler pattern whose first byte, at the start of the code section, is the ret; the rest
// keeps the code from being all zeros.
QByteArray codeBlock()
{
    QByteArray block(1024 * 1024, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 131) >> 3);
    block[0] = char(0xC3);
    return block;
}

}  // namespace

UpdateInstallers::UpdateInstallers(const QString &folder) : m_folder(folder) {}

// The fifteen names build() accepts; any other name is refused before anything is written.
QStringList UpdateInstallers::variants()
{
    return {QStringLiteral("valid"),           QStringLiteral("other_signer"),    QStringLiteral("unsigned"),
            QStringLiteral("no_timestamp"),    QStringLiteral("byte_changed"),    QStringLiteral("untrusted"),
            QStringLiteral("expired"),         QStringLiteral("smuggled_cn"),     QStringLiteral("foreign_timestamp"),
            QStringLiteral("no_code_signing"), QStringLiteral("wrong_version"),   QStringLiteral("no_version"),
            QStringLiteral("crl_unreachable"), QStringLiteral("crl_listed"),      QStringLiteral("revoked")};
}

// Paths inside the ca/ subfolder of m_folder, where prepare() keeps the authority's files; the
// root certificate and the DER revocation list are the two handed out by name.
QString UpdateInstallers::caPath(const QString &file) const
{
    return QDir(m_folder).filePath(QStringLiteral("ca/") + file);
}

QString UpdateInstallers::testRootPath() const { return caPath(QStringLiteral("root.pem")); }

QString UpdateInstallers::crlPath() const { return caPath(QStringLiteral("root.crl.der")); }

// Runs one program with ca/ as its working folder, waiting up to 10 seconds for it to start and
// timeoutMs for it to end. A failure to start, a timeout, a crash or a nonzero exit all return
// false, with the program's trimmed standard error in *error when error is not null.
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

// Creates name.key and name.pem in ca/ with a new P-256 key. An empty issuer gives a self-signed
// CA certificate valid 3650 days; otherwise a request is signed with issuer.pem and issuer.key,
// using the ext.cnf section named by extensions. The issuer's files must already exist, which is
// why prepare() makes each root before the certificates it signs.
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
    // Without validity, the certificate runs 3650 days from now.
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
    // validity is split at its one space into the start and end date; openssl ca records the
    // certificate in index.txt and takes its serial from serial.txt, both named in ca.cnf.
    return run(QStringLiteral("openssl"),
               {QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-config"), QStringLiteral("ca.cnf"),
                QStringLiteral("-cert"), issuer + QLatin1String(".pem"), QStringLiteral("-keyfile"),
                issuer + QLatin1String(".key"), QStringLiteral("-in"), csr, QStringLiteral("-out"), pem,
                QStringLiteral("-startdate"), dates.value(0), QStringLiteral("-enddate"), dates.value(1),
                QStringLiteral("-extfile"), QStringLiteral("ext.cnf"), QStringLiteral("-extensions"), extensions,
                QStringLiteral("-notext")},
               error);
}

// Creates the authority in ca/ once: if the completion marker exists nothing runs. Otherwise it
// writes the openssl settings, an empty index.txt and serial 1000, then issues every certificate,
// each issuer before those it signs. The marker is written only after the last certificate, so a
// run stopped part way is repeated in full, from an empty index.
bool UpdateInstallers::prepare(QString *error)
{
    const QDir ca(QDir(m_folder).filePath(QStringLiteral("ca")));
    if (ca.exists(kCompleteMarker))
        return true;
    if (!QDir().mkpath(ca.path())) {
        if (error)
            *error = QStringLiteral("cannot create ") + ca.path();
        return false;
    }
    auto writeText = [&](const QString &name, const QByteArray &text) {
        QFile file(ca.filePath(name));
        // A write counts only when every byte went out.
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
    };
    if (!writeText(QStringLiteral("ext.cnf"), kExtensions) || !writeText(QStringLiteral("ca.cnf"), kCaConfig)
        || !writeText(QStringLiteral("index.txt"), QByteArray()) || !writeText(QStringLiteral("serial.txt"), "1000\n")) {
        if (error)
            *error = QStringLiteral("cannot write the CA settings");
        return false;
    }
    // Several signers share only this common name with the signer, so they match on the
    // publisher's name alone and differ in issuer, dates, key usage or revocation point.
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
                           QStringLiteral("tsa"), QString(), error)
        // The publisher's name inside the organisation's value, and no common name at all.
        && makeCertificate(QStringLiteral("smuggled"), QStringLiteral("/C=LT/O=Evil Ltd\\/CN=Quorvent, UAB"),
                           QStringLiteral("root"), QStringLiteral("leaf"), QString(), error)
        && makeCertificate(QStringLiteral("nocodesign"), publisher, QStringLiteral("root"), QStringLiteral("leafnoeku"),
                           QString(), error)
        && makeCertificate(QStringLiteral("unreachable"), publisher, QStringLiteral("root"),
                           QStringLiteral("leafunreachable"), QString(), error);
    return made && writeText(kCompleteMarker, "1\n");
}

// Builds a VS_VERSION_INFO resource: a 52-byte fixed part with the version numbers, a string table
// for language 0x0409 and code page 0x04b0, and a Translation entry naming the same pair.
QByteArray UpdateInstallers::versionInfo(const QString &productName, const QString &productVersion)
{
    QByteArray fixed(52, '\0');
    put32(fixed, 0, 0xFEEF04BDu);
    put32(fixed, 4, 0x00010000u);
    const QStringList parts = productVersion.split(QLatin1Char('.'));
    // Each of up to four dot-separated numbers is kept to 16 bits, and missing or non-numeric
    // parts become 0: "2.5.1" puts 0x00020005 and 0x00010000 at offsets 8 and 12, and the same at
    // 16 and 20.
    auto part = [&](int i) { return quint32(parts.value(i).toUInt() & 0xFFFF); };
    for (const int at : {8, 16}) {   // file and product version, as four 16-bit numbers
        put32(fixed, at, part(0) << 16 | part(1));
        put32(fixed, at + 4, part(2) << 16 | part(3));
    }
    put32(fixed, 32, 0x3F);
    put32(fixed, 40, 0x00040004u);   // VOS_NT_WINDOWS32
    put32(fixed, 44, 1);             // VFT_APP
    // The string table's key is the language and code page written again in the Translation value
    // below; productVersion fills both version strings.
    const QByteArray table = versionBlock(QStringLiteral("040904b0"), QByteArray(), 0, true,
                                          {versionString(QStringLiteral("CompanyName"), QStringLiteral("Quorvent, UAB")),
                                           versionString(QStringLiteral("FileVersion"), productVersion),
                                           versionString(QStringLiteral("ProductName"), productName),
                                           versionString(QStringLiteral("ProductVersion"), productVersion)});
    QByteArray translation(4, '\0');
    put16(translation, 0, 0x0409);
    put16(translation, 2, 0x04B0);
    const QByteArray var = versionBlock(QStringLiteral("Translation"), translation, 4, false, {});
    return versionBlock(QStringLiteral("VS_VERSION_INFO"), fixed, 52, false,
                        {versionBlock(QStringLiteral("StringFileInfo"), QByteArray(), 0, true, {table}),
                         versionBlock(QStringLiteral("VarFileInfo"), QByteArray(), 0, true, {var})});
}

// The same image writeMinimalPe() writes, built in memory with the code section taken from the
// start of codeBlock().
QByteArray UpdateInstallers::minimalPe(qint64 size, const QByteArray &versionInfo)
{
    const MinimalPeLayout layout = minimalPeLayout(size, versionInfo);
    return layout.head + codeBlock().left(int(layout.codeBytes)) + layout.resources;
}

// Writes the headers, then the code section in chunks of at most 1 MiB, each the start of
// codeBlock(), so larger sizes repeat the pattern, then the padded resources. Any short write
// returns false and may leave a partial file.
bool UpdateInstallers::writeMinimalPe(const QString &path, qint64 size, const QByteArray &versionInfo)
{
    const MinimalPeLayout layout = minimalPeLayout(size, versionInfo);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(layout.head) != layout.head.size())
        return false;
    const QByteArray block = codeBlock();
    for (qint64 left = layout.codeBytes; left > 0;) {
        const qint64 n = qMin<qint64>(left, block.size());
        if (file.write(block.constData(), n) != n)
            return false;
        left -= n;
    }
    // flush() pushes Qt's buffer out so a failure to write it shows here rather than being lost on
    // close.
    return file.write(layout.resources) == layout.resources.size() && file.flush();
}

// Issues, once per revocation list address, a signer whose certificate names m_crlUrl as its list
// location, revokes it when revoked is true, and writes the root's list again at crlPath().
// m_crlUrl must be set first; the chosen file stem goes to *name for build() to sign with.
bool UpdateInstallers::prepareCrlSigner(bool revoked, QString *name, QString *error) const
{
    if (m_crlUrl.isEmpty()) {
        if (error)
            *error = QStringLiteral("no address for the revocation list");
        return false;
    }
    *name = QStringLiteral("%1-%2").arg(revoked ? QStringLiteral("revoked") : QStringLiteral("listed"))
                .arg(qHash(m_crlUrl), 8, 16, QLatin1Char('0'));
    const QDir ca(QDir(m_folder).filePath(QStringLiteral("ca")));
    // The work is skipped only when both the certificate and the root's list exist; otherwise the
    // whole signer is issued again.
    if (ca.exists(*name + QLatin1String(".pem")) && QFileInfo::exists(crlPath()))
        return true;
    QFile extensions(ca.filePath(*name + QLatin1String(".cnf")));
    if (!extensions.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || extensions.write(QString::fromLatin1(kCrlSignerExtensions).arg(m_crlUrl).toUtf8()) < 0) {
        if (error)
            *error = QStringLiteral("cannot write ") + extensions.fileName();
        return false;
    }
    extensions.close();
    const QString key = *name + QLatin1String(".key");
    const QString csr = *name + QLatin1String(".csr");
    const QString pem = *name + QLatin1String(".pem");
    // Issuing and revoking both go through openssl ca with the root, so each is entered in
    // index.txt, which -gencrl reads.
    const QStringList authority{QStringLiteral("-config"), QStringLiteral("ca.cnf"), QStringLiteral("-cert"),
                                QStringLiteral("root.pem"), QStringLiteral("-keyfile"), QStringLiteral("root.key")};
    const bool issued =
        run(QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
             QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), key,
             QStringLiteral("-subj"), QStringLiteral("/CN=Quorvent, UAB"), QStringLiteral("-out"), csr},
            error)
        && run(QStringLiteral("openssl"),
               QStringList{QStringLiteral("ca"), QStringLiteral("-batch")} + authority
                   + QStringList{QStringLiteral("-in"), csr, QStringLiteral("-out"), pem, QStringLiteral("-days"),
                                 QStringLiteral("3650"), QStringLiteral("-extfile"), *name + QLatin1String(".cnf"),
                                 QStringLiteral("-extensions"), QStringLiteral("leafcdp"), QStringLiteral("-notext")},
               error);
    // Only the revoked signer is marked revoked in index.txt; the listed one appears in no
    // revocation but its certificate still names the same list.
    if (!issued
        || (revoked
            && !run(QStringLiteral("openssl"), QStringList{QStringLiteral("ca")} + authority + QStringList{QStringLiteral("-revoke"), pem},
                    error)))
        return false;
    // The root's list, written again so that it names every signer revoked so far.
    return run(QStringLiteral("openssl"),
               QStringList{QStringLiteral("ca")} + authority
                   + QStringList{QStringLiteral("-gencrl"), QStringLiteral("-crldays"), QStringLiteral("30"),
                                 QStringLiteral("-out"), QStringLiteral("root.crl.pem")},
               error)
        && run(QStringLiteral("openssl"),
               {QStringLiteral("crl"), QStringLiteral("-in"), QStringLiteral("root.crl.pem"), QStringLiteral("-outform"),
                QStringLiteral("DER"), QStringLiteral("-out"), QStringLiteral("root.crl.der")},
               error);
}

// Returns the path of the finished installer, or an empty string with *error set where the failing
// step sets it. It makes the authority if needed, writes an unsigned image next to the output with
// a .unsigned suffix, then signs it into the output with the signer and timestamp authority the
// variant picks.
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
    // The file name carries version, so builds of several versions can share one subfolder.
    const QString name = QStringLiteral("OrvaneSignNextSetup-%1.exe").arg(version);
    const QString output = target.filePath(name);
    const QString plain = output + QLatin1String(".unsigned");
    // no_version writes no resource section at all, and wrong_version stamps the version resource
    // with wrongVersion() instead of version.
    const QByteArray resource = variant == QLatin1String("no_version") ? QByteArray()
        : variant == QLatin1String("wrong_version")                  ? versionInfo(QStringLiteral("Orvane Sign Next"), wrongVersion())
                                                                     : versionInfo(QStringLiteral("Orvane Sign Next"), version);
    // The signature adds a few kilobytes; the image leaves room for it.
    if (!writeMinimalPe(plain, qMax<qint64>(1024, size - 8192), resource)) {
        if (error)
            *error = QStringLiteral("cannot write ") + plain;
        return QString();
    }
    // QFile::rename does not overwrite, so any earlier output is removed before the rename or the
    // signing.
    QFile::remove(output);
    if (variant == QLatin1String("unsigned")) {
        QFile::rename(plain, output);
        return output;
    }
    QString signer = QStringLiteral("signer");
    QString tsa = QStringLiteral("tsa");
    // Each variant changes the signer, the timestamp authority, or both for untrusted; valid,
    // no_timestamp, byte_changed, wrong_version and no_version sign with the normal pair.
    if (variant == QLatin1String("other_signer"))
        signer = QStringLiteral("other");
    else if (variant == QLatin1String("expired"))
        signer = QStringLiteral("expired");
    else if (variant == QLatin1String("untrusted")) {
        signer = QStringLiteral("foreign");
        tsa = QStringLiteral("foreigntsa");
    } else if (variant == QLatin1String("smuggled_cn")) {
        signer = QStringLiteral("smuggled");
    } else if (variant == QLatin1String("foreign_timestamp")) {
        tsa = QStringLiteral("foreigntsa");
    } else if (variant == QLatin1String("no_code_signing")) {
        signer = QStringLiteral("nocodesign");
    } else if (variant == QLatin1String("crl_unreachable")) {
        signer = QStringLiteral("unreachable");
    } else if ((variant == QLatin1String("revoked") || variant == QLatin1String("crl_listed"))
               && !prepareCrlSigner(variant == QLatin1String("revoked"), &signer, error)) {
        QFile::remove(plain);
        return QString();
    }
    QStringList arguments{QStringLiteral("sign"), QStringLiteral("-certs"), signer + QLatin1String(".pem"),
                          QStringLiteral("-key"), signer + QLatin1String(".key"), QStringLiteral("-h"), QStringLiteral("sha256"),
                          QStringLiteral("-n"), QStringLiteral("Orvane Sign Next")};
    // no_timestamp drops the four timestamp arguments, leaving a signature without a timestamp.
    if (variant != QLatin1String("no_timestamp"))
        arguments << QStringLiteral("-TSA-certs") << tsa + QLatin1String(".pem") << QStringLiteral("-TSA-key")
                  << tsa + QLatin1String(".key");
    arguments << QStringLiteral("-in") << plain << QStringLiteral("-out") << output;
    // Signing may take up to 600000 ms, ten minutes; the unsigned copy is removed whether or not
    // it succeeded.
    const bool signedOk = run(QStringLiteral("osslsigncode"), arguments, error, 600000);
    QFile::remove(plain);
    if (!signedOk)
        return QString();
    if (variant == QLatin1String("byte_changed")) {
        // One byte of the signed code changes after signing.
        QFile file(output);
        // Offset 0x200 + 17 lies inside the code section, which starts right after the 0x200 bytes
        // of headers, so the signature no longer matches the bytes while the headers and signature
        // stay intact.
        if (!file.open(QIODevice::ReadWrite) || !file.seek(0x200 + 17)) {
            if (error)
                *error = QStringLiteral("cannot change ") + output;
            return QString();
        }
        char byte = 0;
        file.getChar(&byte);
        // getChar moved the position on by one, so the offset is sought again before the changed
        // byte is written back.
        file.seek(0x200 + 17);
        file.putChar(char(byte ^ 0x5A));
    }
    return output;
}
