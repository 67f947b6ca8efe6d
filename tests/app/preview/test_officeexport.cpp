// The Office export with the real LibreOffice: a DOCX and an XLSX written by the test come out
// as PDFs with pages, and two exports of one source at the same moment leave one whole PDF.
#include "preview/officeexporter.h"

#include "minimaloffice.h"

#include <QFile>
#include <QPdfDocument>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

class TestOfficeExport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void exportsToPdf_data();
    void exportsToPdf();
    void twoExportsOfOneSourceAtOnce();

private:
    QString write(const QString &name, const QByteArray &content);
    QTemporaryDir m_dir;
};

void TestOfficeExport::initTestCase()
{
    if (OfficeExporter::officeProgram().isEmpty())
        QSKIP("LibreOffice is not installed (scripts/install-deps.sh installs it)");
    QVERIFY(m_dir.isValid());
}

QString TestOfficeExport::write(const QString &name, const QByteArray &content)
{
    QFile file(m_dir.filePath(name));
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() ? file.fileName() : QString();
}

void TestOfficeExport::exportsToPdf_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("kind");
    QTest::newRow("docx") << QStringLiteral("Sutartis ąčę.docx")
                          << minimalDocx({QStringLiteral("Paslaugų sutartis"), QStringLiteral("Antra pastraipa")})
                          << QStringLiteral("word");
    QTest::newRow("xlsx") << QStringLiteral("Sąmata.xlsx")
                          << minimalXlsx({{QStringLiteral("Darbas"), QStringLiteral("Kaina")},
                                          {QStringLiteral("Montavimas"), QStringLiteral("800")}})
                          << QStringLiteral("excel");
}

void TestOfficeExport::exportsToPdf()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, kind);
    const QString source = write(name, content);
    QVERIFY(!source.isEmpty());
    const QString folder = m_dir.filePath(QStringLiteral("cache-") + kind);
    const QString target = folder + QStringLiteral("/export.pdf");
    const OfficeExporter::Result result = OfficeExporter::exportToPdf(source, target, kind);
    QVERIFY2(result.ok, qPrintable(result.message));
    QPdfDocument pdf;
    QCOMPARE(pdf.load(target), QPdfDocument::Error::None);
    QVERIFY(pdf.pageCount() >= 1);
    // Only the PDF is left beside it: the output folder and the profile are gone.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("export.pdf")});
}

void TestOfficeExport::twoExportsOfOneSourceAtOnce()
{
    const QString source = write(QStringLiteral("Du kartu.docx"), minimalDocx({QStringLiteral("Du eksportai vienu metu")}));
    const QString target = m_dir.filePath(QStringLiteral("shared/same.pdf"));
    auto run = [&] { return OfficeExporter::exportToPdf(source, target, QStringLiteral("word")); };
    QFuture<OfficeExporter::Result> first = QtConcurrent::run(run);
    QFuture<OfficeExporter::Result> second = QtConcurrent::run(run);
    QVERIFY2(first.result().ok, qPrintable(first.result().message));
    QVERIFY2(second.result().ok, qPrintable(second.result().message));
    QPdfDocument pdf;
    QCOMPARE(pdf.load(target), QPdfDocument::Error::None);
    QVERIFY(pdf.pageCount() >= 1);
    QCOMPARE(QDir(m_dir.filePath(QStringLiteral("shared"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("same.pdf")});
}

QTEST_MAIN(TestOfficeExport)
#include "test_officeexport.moc"
