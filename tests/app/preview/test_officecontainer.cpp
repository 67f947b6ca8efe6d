// The Office container check on hostile files: a package is taken only for the type whose
// folder its central directory names, and cut, padded or lying packages (an end record that
// points outside the file, a directory larger than the limit, entries longer than the
// directory) are refused without a read outside the file.
#include "preview/officecontainer.h"

#include "minimaloffice.h"

#include <QBuffer>
#include <QtTest>

namespace {

// The package with a little-endian value written over its end record at `offset`.
QByteArray withEndRecordValue(QByteArray package, int offset, quint32 value)
{
    // The last end-record signature is taken as the record's start, so an earlier match elsewhere
    // in the package is passed over.
    const qsizetype end = package.lastIndexOf(QByteArray("PK\x05\x06", 4));
    // Writes the value lowest byte first, as ZIP stores numbers: 0x7FFFFFF0 goes in as F0, FF, FF,
    // 7F at offset, offset + 1, offset + 2 and offset + 3 of the record.
    for (int i = 0; i < 4; ++i)
        package[end + offset + i] = char((value >> (8 * i)) & 0xFF);
    return package;
}

}  // namespace

class TestOfficeContainer : public QObject
{
    Q_OBJECT

private slots:
    void zipWithFolder_data();
    void zipWithFolder();
    void ole2_data();
    void ole2();
};

void TestOfficeContainer::zipWithFolder_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("folder");
    QTest::addColumn<bool>("taken");

    const QByteArray docx = minimalDocx({QStringLiteral("Sutartis")});
    const QByteArray xlsx = minimalXlsx({{QStringLiteral("a")}});
    const qsizetype end = docx.lastIndexOf(QByteArray("PK\x05\x06", 4));
    // The first central directory header. Its two-byte name length sits 28 bytes after its
    // signature.
    const qsizetype directory = docx.indexOf(QByteArray("PK\x01\x02", 4));
    QTest::newRow("a Word document as Word") << docx << QByteArray("word/") << true;
    QTest::newRow("a Word document as Excel") << docx << QByteArray("xl/") << false;
    QTest::newRow("a workbook as Excel") << xlsx << QByteArray("xl/") << true;
    QTest::newRow("a workbook as Word") << xlsx << QByteArray("word/") << false;
    QTest::newRow("a comment after the end record") << docx + "komentaras" << QByteArray("word/") << true;
    QTest::newRow("the end record cut off") << docx.left(end) << QByteArray("word/") << false;
    // Ten bytes are fewer than the 22 that a whole end record takes, so the record's sizes and
    // offsets are missing.
    QTest::newRow("the end record half there") << docx.left(end + 10) << QByteArray("word/") << false;
    // Offset 16 of the end record says where the directory starts. 0x7FFFFFF0 points far past the
    // end of this small package.
    QTest::newRow("the directory beyond the file")
        << withEndRecordValue(docx, 16, 0x7FFFFFF0) << QByteArray("word/") << false;
    // Offset 12 holds the directory's size. One byte over the limit must be refused even though
    // the directory itself is unchanged.
    QTest::newRow("a directory larger than the limit")
        << withEndRecordValue(docx, 12, quint32(OfficeContainer::kMaxDirectoryBytes + 1)) << QByteArray("word/") << false;
    // Bytes 28 and 29 of the first entry become FF FF, a name length of 65535, which runs past the
    // directory's end.
    QTest::newRow("an entry's name longer than the directory")
        << docx.left(directory + 28) + QByteArray("\xFF\xFF", 2) + docx.mid(directory + 30) << QByteArray("word/")
        << false;
    // A local header naming word/document.xml, then a 22-byte end record of zeros. That record
    // describes an empty directory, so no entry names the folder.
    QTest::newRow("the folder only in the content, not the directory")
        << QByteArray("PK\x03\x04") + "word/document.xml" + QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0')
        << QByteArray("word/") << false;
    QTest::newRow("a web page") << QByteArray("<html><body>word/</body></html>") << QByteArray("word/") << false;
    QTest::newRow("nothing") << QByteArray() << QByteArray("word/") << false;
}

void TestOfficeContainer::zipWithFolder()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, folder);
    QFETCH(bool, taken);
    // QBuffer reads straight from `file`, so the check works on a device and never on a path.
    QBuffer device(&file);
    QVERIFY(device.open(QIODevice::ReadOnly));
    QCOMPARE(OfficeContainer::isZipWithFolder(device, folder), taken);
}

void TestOfficeContainer::ole2_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("taken");
    const QByteArray magic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    // The eight-byte signature padded with 504 zero bytes: 512 bytes in all.
    QTest::newRow("a compound file") << magic + QByteArray(504, '\0') << true;
    // Seven of the eight signature bytes, so a prefix alone is not enough.
    QTest::newRow("its signature cut short") << magic.left(7) << false;
    QTest::newRow("a package") << minimalDocx({QStringLiteral("a")}) << false;
    QTest::newRow("rich text named .doc") << QByteArray("{\\rtf1\\ansi Sutartis}") << false;
}

void TestOfficeContainer::ole2()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, taken);
    QBuffer device(&file);
    QVERIFY(device.open(QIODevice::ReadOnly));
    QCOMPARE(OfficeContainer::isOle2(device), taken);
}

// No application object is made, since the tests only read in-memory buffers.
QTEST_APPLESS_MAIN(TestOfficeContainer)
#include "test_officecontainer.moc"
