// The installer's version-resource reader: what it finds in the stand-in's images (and what
// the version check then accepts), and hostile images, each one header edited so that it points
// past the file, loops back, claims too much or breaks a block.
#include "update/peversionresource.h"
#include "updateinstallers.h"

#include <QBuffer>
#include <QTest>
#include <QtEndian>

namespace {

// Offsets in UpdateInstallers::minimalPe(1024, ...): headers 0x200, code 0x200, then the
// resource section (directories, the data entry at +72, the version block at +88).
constexpr int kResources = 0x400;
// The root resource directory's count of ID entries, two bytes after its count of named entries.
constexpr int kRootEntries = kResources + 14;
// The offset field of the root's first entry; setting its high bit marks the target as a
// subdirectory, so 0x80000000 points back at offset 0, the root itself.
constexpr int kTypeEntryTarget = kResources + 20;
// The Size field, four bytes into the data entry that sits at +72.
constexpr int kDataEntrySize = kResources + 76;
// The 16-bit length at the start of the version block.
constexpr int kVersionBlock = kResources + 88;
// The resource table's RVA in the data directory: entry 2 of 8-byte entries, after the 20-byte
// file header and the 96 fixed bytes of a PE32 optional header.
constexpr int kResourceTableRva = 0x44 + 20 + 96 + 2 * 8;

QByteArray image(const QString &product = QStringLiteral("Orvane Sign Next"), const QString &version = QStringLiteral("0.3.0"))
{
    return UpdateInstallers::minimalPe(1024, UpdateInstallers::versionInfo(product, version));
}

// The array comes in by value, so each row patches its own copy and the shared good image stays
// intact.
QByteArray patched32(QByteArray bytes, int at, quint32 value)
{
    qToLittleEndian(value, bytes.data() + at);
    return bytes;
}

QByteArray patched16(QByteArray bytes, int at, quint16 value)
{
    qToLittleEndian(value, bytes.data() + at);
    return bytes;
}

// QBuffer needs a non-const array, hence the local copy; the reader sees the bytes only through a
// QIODevice.
PeVersionResource readBytes(const QByteArray &bytes)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return PeVersionResource::read(&buffer);
}

}  // namespace

class TestPeVersionResource : public QObject
{
    Q_OBJECT
private slots:
    void statesTheRelease_data();
    void statesTheRelease();
    void hostileImages_data();
    void hostileImages();
};

void TestPeVersionResource::statesTheRelease_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("manifestVersion");
    QTest::addColumn<bool>("states");
    QTest::newRow("same version") << image() << "0.3.0" << true;
    // A trailing .0 still counts as the same release, but .1 in the next row does not.
    QTest::newRow("with a fourth part .0") << image(QStringLiteral("Orvane Sign Next"), QStringLiteral("0.3.0.0")) << "0.3.0" << true;
    QTest::newRow("with a fourth part .1") << image(QStringLiteral("Orvane Sign Next"), QStringLiteral("0.3.0.1")) << "0.3.0" << false;
    QTest::newRow("an older release") << image(QStringLiteral("Orvane Sign Next"), QStringLiteral("0.2.9")) << "0.3.0" << false;
    // A shorter version that matches the start of the manifest's version is rejected, so the
    // comparison is not a prefix match.
    QTest::newRow("a prefix of the version") << image(QStringLiteral("Orvane Sign Next"), QStringLiteral("0.3")) << "0.3.0" << false;
    QTest::newRow("another product of the company") << image(QStringLiteral("Orvane Sign")) << "0.3.0" << false;
    // An image built with no version info must yield false rather than an error.
    QTest::newRow("no version resource") << UpdateInstallers::minimalPe(1024) << "0.3.0" << false;
}

void TestPeVersionResource::statesTheRelease()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, manifestVersion);
    QFETCH(bool, states);
    const PeVersionResource resource = readBytes(bytes);
    QCOMPARE(resource.states(QStringLiteral("Orvane Sign Next"), manifestVersion), states);
}

void TestPeVersionResource::hostileImages_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("problem");
    const QByteArray good = image();
    // The unpatched image must read correctly, so any failure in the rows below comes from their
    // one edited field.
    QVERIFY(readBytes(good).found());
    QCOMPARE(readBytes(good).productVersion(), QStringLiteral("0.3.0"));
    const QString notPe = QStringLiteral("not a PE image");
    const QString directory = QStringLiteral("malformed resource directory");
    const QString block = QStringLiteral("malformed version resource");

    QTest::newRow("empty") << QByteArray() << notPe;
    QTest::newRow("MZ only") << QByteArray("MZ") << notPe;
    // 0x3C holds the PE header's offset, here set far past the end of the data.
    QTest::newRow("PE header offset past the end") << patched32(good, 0x3C, 0x7FFFFFF0) << notPe;
    QTest::newRow("65535 sections") << patched16(good, 0x44 + 2, 0xFFFF) << notPe;
    QTest::newRow("optional header magic unknown") << patched16(good, 0x44 + 20, 0x1234) << notPe;
    QTest::newRow("resource table outside every section") << patched32(good, kResourceTableRva, 0x7FFF0000) << directory;
    QTest::newRow("65535 directory entries") << patched16(good, kRootEntries, 0xFFFF) << directory;
    QTest::newRow("type entry loops back to the root")
        << patched32(good, kTypeEntryTarget, 0x80000000u) << directory;
    QTest::newRow("type entry points past the section") << patched32(good, kTypeEntryTarget, 0x8FFFFFF0u) << directory;
    // One byte over the reader's own limit is enough to reject the block before reading it.
    QTest::newRow("version data larger than allowed")
        << patched32(good, kDataEntrySize, PeVersionResource::kMaxResourceBytes + 1) << block;
    QTest::newRow("version data past the end of the file") << patched32(good, kDataEntrySize, 60000) << block;
    // The block claims nearly 64 KiB while its data entry says far less.
    QTest::newRow("block longer than its data") << patched16(good, kVersionBlock, 0xFFF0) << block;
    QTest::newRow("block shorter than its header") << patched16(good, kVersionBlock, 2) << block;
    // Truncating the file 40 bytes into the block leaves its declared length unreadable.
    QTest::newRow("cut inside the version block") << good.left(kVersionBlock + 40) << block;
}

void TestPeVersionResource::hostileImages()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, problem);
    const PeVersionResource resource = readBytes(bytes);
    QVERIFY(!resource.found());
    QCOMPARE(resource.problem(), problem);
    // A failed read must never satisfy the version check, even for the expected product and
    // version.
    QVERIFY(!resource.states(QStringLiteral("Orvane Sign Next"), QStringLiteral("0.3.0")));
}

QTEST_GUILESS_MAIN(TestPeVersionResource)
#include "test_peversionresource.moc"
