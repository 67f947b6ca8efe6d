// The Office export with the real LibreOffice: a DOCX and an XLSX written by the test come out
// as PDFs with pages, two exports of one source at the same moment leave one whole PDF, a
// picture linked at an outside address is never fetched (in a network of its own, and by the
// profile alone), and bytes that are not of the file's Office type are refused.
#include "preview/officeexporter.h"

#include "minimaloffice.h"

#include <QFile>
#include <QPdfDocument>
#include <QTcpServer>
#include <QTcpSocket>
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
    void outsidePictureIsNeverFetched_data();
    void outsidePictureIsNeverFetched();
    void bytesOfAnotherKindAreRefused_data();
    void bytesOfAnotherKindAreRefused();

private:
    QString write(const QString &name, const QByteArray &content);
    QTemporaryDir m_dir;
};

void TestOfficeExport::initTestCase()
{
    // Skips the whole class when no program is found, since every test here runs the real one.
    if (OfficeExporter::officeProgram().isEmpty())
        QSKIP("LibreOffice is not installed (scripts/install-deps.sh installs it)");
    QVERIFY(m_dir.isValid());
}

QString TestOfficeExport::write(const QString &name, const QByteArray &content)
{
    // Returns the full path, or an empty string when the file cannot be opened or not every byte
    // was written. Callers check for empty before exporting.
    QFile file(m_dir.filePath(name));
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() ? file.fileName() : QString();
}

void TestOfficeExport::exportsToPdf_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("kind");
    // The names hold non-ASCII letters and spaces. The kind column picks which Office type the
    // source must be.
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
    // Like the application's data folder, with spaces (and more) in its path.
    const QString folder = m_dir.filePath(QStringLiteral("Orvane Sign Next/peržiūros #1/cache-") + kind);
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
    // Both runs share one source and one target. The lambda captures by reference, which holds
    // because both futures are waited on before the function returns.
    auto run = [&] { return OfficeExporter::exportToPdf(source, target, QStringLiteral("word")); };
    QFuture<OfficeExporter::Result> first = QtConcurrent::run(run);
    QFuture<OfficeExporter::Result> second = QtConcurrent::run(run);
    // result() blocks until each run ends. Both must succeed, not just one.
    QVERIFY2(first.result().ok, qPrintable(first.result().message));
    QVERIFY2(second.result().ok, qPrintable(second.result().message));
    QPdfDocument pdf;
    QCOMPARE(pdf.load(target), QPdfDocument::Error::None);
    QVERIFY(pdf.pageCount() >= 1);
    // Only same.pdf may remain: neither run's working files are left, and the two writers leave
    // one PDF that loads with pages.
    QCOMPARE(QDir(m_dir.filePath(QStringLiteral("shared"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("same.pdf")});
}

void TestOfficeExport::outsidePictureIsNeverFetched_data()
{
    QTest::addColumn<bool>("ownNetwork");
    QTest::newRow("in a network of its own") << true;
    QTest::newRow("the profile alone") << false;
}

void TestOfficeExport::outsidePictureIsNeverFetched()
{
    QFETCH(bool, ownNetwork);
    // A local listener stands in for the outside address. Any connection to it means the picture
    // was requested.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    int connections = 0;
    // The slot runs on this thread, so connections are accepted only while its event loop turns,
    // which QTRY and qWait do.
    connect(&listener, &QTcpServer::newConnection, &listener, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection()) {
            ++connections;
            // Each pending socket is counted and closed at once; nothing is ever sent back.
            socket->disconnectFromHost();
        }
    });
    const QString url = QStringLiteral("http://127.0.0.1:%1/paveikslas.png").arg(listener.serverPort());
    // The row's flag goes into the file and folder names, so the two rows never share a source or
    // a target.
    const QString source = write(QStringLiteral("Su paveikslu %1.docx").arg(ownNetwork),
                                 minimalDocxWithLinkedPicture({QStringLiteral("Dokumentas su paveikslu")}, url));
    const QString target = m_dir.filePath(QStringLiteral("linked-%1/export.pdf").arg(ownNetwork));
    OfficeExporter::Limits limits;
    limits.networkIsolation = ownNetwork;
    // The export runs beside this thread, which keeps answering the listener.
    QFuture<OfficeExporter::Result> run =
        QtConcurrent::run([&] { return OfficeExporter::exportToPdf(source, target, QStringLiteral("word"), limits); });
    // Polling spins this thread's event loop, so the listener keeps accepting. The wait allows the
    // exporter's own time limit plus 10 s.
    QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), OfficeExporter::kTimeoutMs + 10000);
    const OfficeExporter::Result result = run.result();
    QVERIFY2(result.ok, qPrintable(result.message));
    // networkIsolated must report exactly the isolation that was asked for.
    QCOMPARE(result.networkIsolated, ownNetwork);
    // Gives a connection still in flight 200 ms to reach the slot before the count is read.
    QTest::qWait(200);
    QCOMPARE(connections, 0);
    QPdfDocument pdf;
    QCOMPARE(pdf.load(target), QPdfDocument::Error::None);
    QVERIFY(pdf.pageCount() >= 1);
}

void TestOfficeExport::bytesOfAnotherKindAreRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");   // its start
    // The page links a picture at a local address; it must be refused before anything would load
    // it.
    QTest::newRow("a web page named .docx")
        << "Puslapis.docx" << QByteArray("<html><body><img src=\"http://127.0.0.1:9/x.png\"></body></html>")
        << "word" << "Puslapis.docx is not a Word document (.docx).";
    QTest::newRow("random bytes named .docx") << "Atsitiktinis.docx" << QByteArray(4096, '\x5a') << "word"
                                              << "Atsitiktinis.docx is not a Word document (.docx).";
    // The excel kind with a .xls name is checked against the older workbook type, and a web page
    // is not one.
    QTest::newRow("a web page named .xls") << "Lentele.xls" << QByteArray("<table><tr><td>1</td></tr></table>") << "excel"
                                           << "Lentele.xls is not an Excel 97-2003 workbook (.xls).";
    // The Word filter would read a workbook as an empty document: a blank "preview".
    QTest::newRow("a workbook named .docx")
        << "Knyga.docx" << minimalXlsx({{QStringLiteral("a")}}) << "word" << "Knyga.docx is not a Word document (.docx).";
}

void TestOfficeExport::bytesOfAnotherKindAreRefused()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    const QString source = write(name, content);
    const QString target = m_dir.filePath(QStringLiteral("refused/%1.pdf").arg(name));
    const OfficeExporter::Result result = OfficeExporter::exportToPdf(source, target, kind);
    QVERIFY(!result.ok);
    // Compared by its start only, since the message may go on past the expected sentence.
    QVERIFY2(result.message.startsWith(message), qPrintable(result.message));
    // A refused export leaves no target file behind.
    QVERIFY(!QFileInfo::exists(target));
}

// A full application is made, since the listener's signal needs an event loop.
QTEST_MAIN(TestOfficeExport)
#include "test_officeexport.moc"
