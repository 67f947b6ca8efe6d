// orvane-sign-preview-host as the application runs it, on an X server of the test's own
// (Xvfb): the probe, documents of every kind it shows (a picture, a one-line text of 1 MiB, a
// 20 MiB PDF) ready in time and a file that is not what its name says refused clearly, a bounds
// line that moves the window, rectangles of any size fitted to the screen or the owner, child
// mode embedded into a window the test made, and owners that are no window refused.
#include "minimalpdf.h"
#include "pngpicture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

namespace {

// ORVANE_BINARY_DIR is supplied at build time and points at the built preview host.
QString hostProgram() { return QStringLiteral(ORVANE_BINARY_DIR "/preview-host/orvane-sign-preview-host"); }

// Waits up to 10 s and returns only standard output; a tool that is missing or prints nothing
// yields an empty string.
QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// X, Y, WIDTH and HEIGHT of the first window with this exact title, as the X server has them.
QRect windowGeometry(const QString &title)
{
    // The search pattern is anchored with ^ and $, so only a window with exactly this title
    // matches; the first id listed is used.
    const QString id = run(QStringLiteral("xdotool"), {"search", "--name", "^" + title + "$"}).split('\n').value(0).trimmed();
    if (id.isEmpty())
        return QRect();
    const QString shell = run(QStringLiteral("xdotool"), {"getwindowgeometry", "--shell", id});
    // Reads "KEY=number" lines from xdotool's --shell output, negative values included; a missing
    // key reads as 0.
    auto value = [&](const char *key) {
        return QRegularExpression(QStringLiteral("%1=(-?\\d+)").arg(QLatin1String(key))).match(shell).captured(1).toInt();
    };
    return QRect(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
}

// Whether the screen shows more than a flat area there (the page's border and text).
int colourCount(const QRect &area)
{
    // Window 0 grabs that area of the whole screen. Every second pixel in each direction is
    // sampled, so a flat area gives 1 colour and a drawn page gives more.
    const QImage picture = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    QSet<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 2)
        for (int x = 0; x < picture.width(); x += 2)
            colours.insert(picture.pixel(x, y));
    return colours.size();
}

// Owns one running preview host. The destructor closes the host's standard input, waits 5 s for it
// to end and kills it otherwise.
class Host
{
public:
    explicit Host(const QStringList &arguments)
    {
        m_process.setProgram(hostProgram());
        m_process.setArguments(arguments);
        m_process.start();
    }
    ~Host()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    // The first line on standard output, within the limit.
    QByteArray firstLine(int timeoutMs = 20000)
    {
        QDeadlineTimer deadline(timeoutMs);
        // Polls in 100 ms slices until a whole line has arrived, the limit passes or the host
        // exits.
        while (!m_process.canReadLine() && !deadline.hasExpired() && m_process.state() != QProcess::NotRunning)
            m_process.waitForReadyRead(100);
        // Without a whole line, any partial output (possibly empty) is returned, so a failure
        // shows up as a mismatched line instead of a hang.
        return m_process.canReadLine() ? m_process.readLine().trimmed() : m_process.readAllStandardOutput().trimmed();
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
};

}  // namespace

class TestPreviewHostProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void probe_data();
    void probe();
    void readyOrRefusedInTime_data();
    void readyOrRefusedInTime();
    void pdfShowsAndFollowsBoundsLines();
    void hugeBoundsAreFittedToTheScreen();
    void childModeEmbedsIntoTheOwnerWindow();
    void ownerThatIsNoWindowIsRefused_data();
    void ownerThatIsNoWindowIsRefused();
    void fileItCannotShow();

private:
    QTemporaryDir m_dir;
    QString m_pdf;
};

void TestPreviewHostProgram::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A non-ASCII file name checks that the host opens a UTF-8 path.
    m_pdf = m_dir.filePath(QStringLiteral("Peržiūra.pdf"));
    QFile pdf(m_pdf);
    QVERIFY(pdf.open(QIODevice::WriteOnly));
    pdf.write(minimalPdf(QStringLiteral("Perziura - pirmas puslapis")));
}

void TestPreviewHostProgram::probe_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");
    QTest::newRow("pdf") << "a.pdf" << minimalPdf(QStringLiteral("a")) << 0 << QString();
    QTest::newRow("text") << "a.txt" << QByteArray("Sveiki\n") << 0 << QString();
    QTest::newRow("broken pdf") << "b.pdf" << QByteArray("%PDF-1.4\nnot really\n") << 1 << "The PDF cannot be opened";
    QTest::newRow("other type") << "a.bin" << QByteArray("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16) << 1
                                << "No preview for files of type";
    QTest::newRow("missing") << "" << QByteArray() << 1 << "File not found";
}

void TestPreviewHostProgram::probe()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);
    // The "missing" row points at a path that is never written.
    QString path = m_dir.filePath(name.isEmpty() ? QStringLiteral("absent.pdf") : name);
    if (!name.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QProcess probe;
    probe.start(hostProgram(), {"--probe", "--file", path});
    QVERIFY(probe.waitForFinished(10000));
    QCOMPARE(probe.exitCode(), exitCode);
    // contains() of an empty string is true, so for the success rows only the exit code is
    // checked.
    QVERIFY2(QString::fromLocal8Bit(probe.readAllStandardError()).contains(reason), qPrintable(reason));
}

void TestPreviewHostProgram::readyOrRefusedInTime_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expected");   // the ready line, or the start of the refusal

    const QByteArray ready("{\"ok\":true,\"state\":\"ready\"}");
    QTest::newRow("a PNG picture") << "Paveikslas.png" << pngPicture(100, 100) << ready;
    QTest::newRow("a one-line text of 1 MiB") << "Eilute.txt" << QByteArray(1024 * 1024, 'a') << ready;
    QTest::newRow("a one-line text of 8 MiB") << "Ilga.txt" << QByteArray(8 * 1024 * 1024, 'b') << ready;
    QTest::newRow("a PDF of 20 MiB") << "Didelis.pdf" << minimalPdf(QStringLiteral("Didelis"), 20 * 1024 * 1024) << ready;
    // The HTML content under a .png name must be refused, which shows the host checks content and
    // not just the extension.
    QTest::newRow("a web page named .png")
        << "Puslapis.png" << QByteArray("<html><script>alert(1)</script></html>")
        << QByteArray("{\"message\":\"The file Puslapis.png is not a PNG picture.\",\"ok\":false,\"state\":\"unsupported\"}");
}

void TestPreviewHostProgram::readyOrRefusedInTime()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);
    const QString path = m_dir.filePath(name);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
    file.close();
    // The clock starts before the host launches, so the elapsed time includes process start-up.
    QElapsedTimer clock;
    clock.start();
    Host host({"--file", path, "--title", name, "--borderless", "--x", "20", "--y", "20", "--width", "600", "--height",
               "500"});
    QCOMPARE(host.firstLine(10000), expected);
    // firstLine can also return at its 10 s limit; the elapsed check is what fails a slow
    // document.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
}

void TestPreviewHostProgram::hugeBoundsAreFittedToTheScreen()
{
    const QString title = QStringLiteral("perziura-didele");
    // This matches the 1280x800 screen that main asks Xvfb for.
    const QRect screen(0, 0, 1280, 800);
    // A negative x, a y far beyond 32-bit range and million-pixel sizes must still end up as
    // exactly the whole screen.
    Host host({"--file", m_pdf, "--title", title, "--borderless", "--x", "-5000", "--y", "99999999999", "--width",
               "1000000", "--height", "1000000"});
    QCOMPARE(host.firstLine(), QByteArray("{\"ok\":true,\"state\":\"ready\"}"));
    QTRY_COMPARE_WITH_TIMEOUT(windowGeometry(title), screen, 5000);
    // x at INT_MAX and height 1e6 as a JSON double. The width of 300 is kept, x is pushed back to
    // 1280 - 300 = 980 and the height is cut to 800.
    host.process().write("{\"height\":1e6,\"type\":\"bounds\",\"width\":300,\"x\":2147483647,\"y\":10}\n");
    QTRY_COMPARE_WITH_TIMEOUT(windowGeometry(title), QRect(1280 - 300, 0, 300, 800), 5000);
}

void TestPreviewHostProgram::pdfShowsAndFollowsBoundsLines()
{
    const QString title = QStringLiteral("perziura-bounds");
    Host host({"--file", m_pdf, "--title", title, "--borderless", "--x", "40", "--y", "50", "--width", "500", "--height", "400"});
    QCOMPARE(host.firstLine(), QByteArray("{\"ok\":true,\"state\":\"ready\"}"));
    QTRY_COMPARE_WITH_TIMEOUT(windowGeometry(title), QRect(40, 50, 500, 400), 5000);
    // More than two colours means the page's border and text were drawn, not just a blank window.
    QTRY_VERIFY_WITH_TIMEOUT(colourCount(QRect(40, 50, 500, 400)) > 2, 5000);

    host.process().write("{\"height\":480,\"type\":\"bounds\",\"width\":640,\"x\":100,\"y\":120}\n");
    QTRY_COMPARE_WITH_TIMEOUT(windowGeometry(title), QRect(100, 120, 640, 480), 5000);
    // Anything else on the line is ignored.
    host.process().write("{\"type\":\"other\",\"x\":0}\nnot json\n");
    QTest::qWait(300);
    QCOMPARE(windowGeometry(title), QRect(100, 120, 640, 480));

    // Closing standard input is how the host is told to finish, and it must then exit with 0.
    host.process().closeWriteChannel();
    QVERIFY(host.process().waitForFinished(5000));
    QCOMPARE(host.process().exitCode(), 0);
}

void TestPreviewHostProgram::childModeEmbedsIntoTheOwnerWindow()
{
    QWidget owner;
    owner.setWindowTitle(QStringLiteral("omistaja"));
    owner.setGeometry(200, 150, 800, 600);
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    // The X window id of the owner is passed as --owner-hwnd.
    const QString ownerId = QString::number(owner.winId());
    const QString title = QStringLiteral("perziura-vaikas");
    Host host({"--file", m_pdf, "--title", title, "--borderless", "--x", "10", "--y", "20", "--width", "400",
               "--height", "300", "--owner-hwnd", ownerId, "--child"});
    QCOMPARE(host.firstLine(), QByteArray("{\"ok\":true,\"state\":\"ready\"}"));
    // A child of the owner's window, at the bounds in the owner's coordinates.
    QTRY_VERIFY_WITH_TIMEOUT(run(QStringLiteral("xwininfo"), {"-children", "-id", ownerId}).contains("\"" + title + "\""), 5000);
    const QString child = run(QStringLiteral("xwininfo"), {"-children", "-id", ownerId})
                              .split('\n')
                              .filter("\"" + title + "\"")
                              .value(0);
    // The bounds given on the command line are taken in the owner's coordinates.
    QVERIFY2(child.contains(QLatin1String("400x300+10+20")), qPrintable(child));
    host.process().write("{\"height\":250,\"type\":\"bounds\",\"width\":350,\"x\":30,\"y\":40}\n");
    QTRY_VERIFY_WITH_TIMEOUT(run(QStringLiteral("xwininfo"), {"-children", "-id", ownerId}).contains("350x250+30+40"), 5000);
    // Beyond the owner: the owner's client area, never more.
    host.process().write("{\"height\":1000000,\"type\":\"bounds\",\"width\":1000000,\"x\":50,\"y\":60}\n");
    // The requested x 50 and y 60 are dropped too: an oversized rectangle becomes the owner's
    // whole 800x600 client area at 0,0.
    QTRY_VERIFY_WITH_TIMEOUT(run(QStringLiteral("xwininfo"), {"-children", "-id", ownerId}).contains("800x600+0+0"), 5000);

    // Embedded too, the window ends with its input.
    host.process().closeWriteChannel();
    QVERIFY(host.process().waitForFinished(2000));
    QCOMPARE(host.process().exitCode(), 0);
}

void TestPreviewHostProgram::ownerThatIsNoWindowIsRefused_data()
{
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("reason");
    // A window that existed once and is gone.
    QString gone;
    {
        // The widget is destroyed at the end of this block, so its id names no window afterwards.
        QWidget closed;
        closed.show();
        QVERIFY(QTest::qWaitForWindowExposed(&closed));
        gone = QString::number(closed.winId());
    }
    // Flushes the destruction to the X server before any host is started with that id.
    QApplication::sync();
    // xwininfo prints the root id in hex; base 0 accepts the 0x prefix, and the value is turned
    // into decimal like the other ids.
    const QString root = QString::number(
        run(QStringLiteral("xwininfo"), {"-root"}).section(QLatin1String("Window id: "), 1).section(QLatin1Char(' '), 0, 0).toUInt(nullptr, 0));
    QTest::newRow("a window that does not exist") << gone << QStringLiteral("The owner window %1 does not exist.").arg(gone);
    QTest::newRow("the root window") << root << QStringLiteral("The owner window %1 is the screen's root window.").arg(root);
}

void TestPreviewHostProgram::ownerThatIsNoWindowIsRefused()
{
    QFETCH(QString, owner);
    QFETCH(QString, reason);
    // Both ids must have parsed to non-zero numbers, or the row would test something else.
    QVERIFY(owner.toULongLong() > 0);
    const QString title = QStringLiteral("perziura-be-savininko");
    // Each owner must be refused both in child mode and without it.
    for (const QStringList &mode : {QStringList{"--child"}, QStringList()}) {
        Host host(QStringList{"--file", m_pdf, "--title", title, "--borderless", "--x", "10", "--y", "20", "--width",
                              "400", "--height", "300", "--owner-hwnd", owner} + mode);
        const QJsonObject line = QJsonDocument::fromJson(host.firstLine()).object();
        // The default of true makes a line with no "ok" field fail.
        QCOMPARE(line.value("ok").toBool(true), false);
        QCOMPARE(line.value("state").toString(), QStringLiteral("failed"));
        QCOMPARE(line.value("message").toString(), reason);
        QVERIFY(host.process().waitForFinished(5000));
        QCOMPARE(host.process().exitCode(), 1);
        // An empty rectangle means no window with this title exists.
        QCOMPARE(windowGeometry(title), QRect());   // no window was made
    }
}

void TestPreviewHostProgram::fileItCannotShow()
{
    const QString path = m_dir.filePath(QStringLiteral("Sutartis.docx"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The ZIP signature under a .docx name must be refused as unsupported with a non-zero exit.
    file.write("PK\x03\x04 not a preview");
    file.close();
    Host host({"--file", path, "--borderless", "--x", "0", "--y", "0", "--width", "400", "--height", "300"});
    const QByteArray line = host.firstLine();
    QVERIFY2(line.startsWith("{\"message\":\"No preview for files of type"), line.constData());
    QVERIFY(line.contains("\"ok\":false") && line.contains("\"state\":\"unsupported\""));
    QVERIFY(host.process().waitForFinished(5000));
    QVERIFY(host.process().exitCode() != 0);
}

// The test's own X server: the preview host is an X11 program, not an offscreen one.
int main(int argc, char *argv[])
{
    QProcess xvfb;
    // -displayfd 1 makes Xvfb choose a free display and write its number to standard output.
    xvfb.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    if (!xvfb.waitForStarted(10000)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    QDeadlineTimer deadline(15000);
    // Waits up to 15 s for that number to arrive.
    while (!xvfb.canReadLine() && !deadline.hasExpired())
        xvfb.waitForReadyRead(100);
    const QByteArray display = xvfb.readLine().trimmed();
    if (display.isEmpty()) {
        std::fprintf(stderr, "Xvfb gave no display\n");
        return 1;
    }
    // Both variables are set before QApplication is created, so this process and every host it
    // starts (which inherit the environment) use the private X server through xcb.
    qputenv("DISPLAY", ":" + display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    int result = 0;
    {
        // The application is scoped so that it and its windows are gone before Xvfb is stopped.
        QApplication app(argc, argv);
        TestPreviewHostProgram test;
        result = QTest::qExec(&test, argc, argv);
    }
    xvfb.terminate();
    xvfb.waitForFinished(5000);
    return result;
}

#include "test_previewhostprogram.moc"
