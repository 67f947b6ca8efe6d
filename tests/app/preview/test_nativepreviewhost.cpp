// The native preview window's process: how the host is found, the options it gets, the bounds
// line of a move, the rectangle fitted into the owner or the screen, replacing it, and the page
// events its output, errors, exit, crash and silence produce. Small shell programs stand in for
// the host so that each behaviour can be forced.
#include "preview/nativepreviewhost.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

namespace {

using Bounds = NativePreviewHost::Bounds;

// Turns one captured pageEvent(type, detail) into a short string: "ready:" plus the path, "error:"
// plus the message, or the bare type for any other event. The test rows can then be written as
// plain string lists.
QString eventText(const QList<QVariant> &signal)
{
    const QString type = signal.at(0).toString();
    const QJsonObject detail = signal.at(1).toJsonObject();
    if (type == QLatin1String("orvane-sign-native-preview-ready"))
        return QStringLiteral("ready:") + detail.value("path").toString();
    if (type == QLatin1String("orvane-sign-native-preview-error"))
        return QStringLiteral("error:") + detail.value("message").toString();
    return type;
}

// Keeps the order in which the signals were emitted, which the tests compare.
QStringList eventTexts(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &signal : spy)
        texts << eventText(signal);
    return texts;
}

// Builds the prepared-document object that show() receives. The filename is the last path part, so
// "/c/0a.pdf" gives "0a.pdf".
QJsonObject prepared(const QString &path, const QString &renderer = QStringLiteral("windows-preview-handler-qt"))
{
    return QJsonObject{{"path", path}, {"filename", QFileInfo(path).fileName()}, {"renderer", renderer}};
}

QJsonObject bounds(int x, int y, int width, int height)
{
    return QJsonObject{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

}  // namespace

class TestNativePreviewHost : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void normalisedBounds_data();
    void normalisedBounds();
    void commandLine_data();
    void commandLine();
    void boundsLineIsCompactAndSorted();
    void locatesTheFirstCandidate();
    void pageEvents_data();
    void pageEvents();
    void hostThatNeverGetsReadyIsEnded();
    void standardErrorKeptIsBounded();
    void fittedBounds_data();
    void fittedBounds();
    void movingTheSameDocumentWritesOneBoundsLine();
    void anotherDocumentOrNoBoundsReplacesTheHost();
    void convertedRendererIsKept();
    void startFailures();

private:
    // Writes a shell script that stands in for the preview host and makes NativePreviewHost start
    // it. Returns an empty string if the file cannot be written.
    QString host(const QString &name, const QByteArray &body);

    // One folder for the whole run, so files that a test reads back, such as "args", must be
    // removed before the next row looks for them.
    QTemporaryDir m_dir;
};

void TestNativePreviewHost::init() { QVERIFY(m_dir.isValid()); }

// Clears the program override so that one test's script is never started by the next test.
void TestNativePreviewHost::cleanup() { NativePreviewHost::setProgramForTesting(QString()); }

QString TestNativePreviewHost::host(const QString &name, const QByteArray &body)
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    // The script starts in the temporary folder, so relative files like "args" and "input" land
    // where the tests read them.
    file.write("#!/bin/sh\ncd '" + QFile::encodeName(m_dir.path()) + "'\n" + body);
    file.close();
    // Without the owner execute bit the start would fail, as the not-runnable case in
    // startFailures shows.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    NativePreviewHost::setProgramForTesting(path);
    return path;
}

void TestNativePreviewHost::normalisedBounds_data()
{
    QTest::addColumn<QJsonValue>("input");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QRect>("expected");

    // These rows show the minimum size is 320 by 240: a smaller positive size is raised, while
    // zero or a negative size means no bounds at all.
    QTest::newRow("width 100 is raised to 320") << QJsonValue(bounds(5, 6, 100, 400)) << true << QRect(5, 6, 320, 400);
    QTest::newRow("height 100 is raised to 240") << QJsonValue(bounds(0, 0, 800, 100)) << true << QRect(0, 0, 800, 240);
    QTest::newRow("height 0 is no bounds") << QJsonValue(bounds(5, 6, 800, 0)) << false << QRect();
    QTest::newRow("negative width is no bounds") << QJsonValue(bounds(5, 6, -1, 300)) << false << QRect();
    // Each value is rounded on its own: 10.6 to 11, 20.2 to 20, 640.5 to 641 and 480.4 to 480.
    QTest::newRow("page fractions are rounded")
        << QJsonValue(QJsonObject{{"x", 10.6}, {"y", 20.2}, {"width", 640.5}, {"height", 480.4}}) << true
        << QRect(11, 20, 641, 480);
    // A width of 1e300 would overflow an int, so it is clamped to 1000000.
    QTest::newRow("absurd sizes are clamped")
        << QJsonValue(QJsonObject{{"x", 0}, {"y", 0}, {"width", 1e300}, {"height", 500}}) << true
        << QRect(0, 0, 1000000, 500);
    QTest::newRow("not an object") << QJsonValue(QStringLiteral("0,0,800,600")) << false << QRect();
    QTest::newRow("missing") << QJsonValue() << false << QRect();
}

void TestNativePreviewHost::normalisedBounds()
{
    QFETCH(QJsonValue, input);
    QFETCH(bool, valid);
    QFETCH(QRect, expected);
    const Bounds result = NativePreviewHost::normalisedBounds(input);
    QCOMPARE(result.valid, valid);
    if (valid)
        QCOMPARE(QRect(result.x, result.y, result.width, result.height), expected);
}

void TestNativePreviewHost::commandLine_data()
{
    QTest::addColumn<QJsonValue>("boundsValue");
    QTest::addColumn<quintptr>("owner");
    QTest::addColumn<bool>("child");
    QTest::addColumn<QStringList>("expected");

    // The file and title options always come first. The title given to commandLine is empty, so
    // the file name "Aktas.pdf" is used as the title.
    const QStringList base{"--file", "/p/Aktas.pdf", "--title", "Aktas.pdf"};
    // The width of 100 reaches the command line as 320. Position options come after the base, and
    // an owner and the child flag follow them.
    QTest::newRow("bounds") << QJsonValue(bounds(1, 2, 100, 300)) << quintptr(0) << false
                            << base + QStringList{"--borderless", "--x", "1", "--y", "2", "--width", "320", "--height", "300"};
    // Invalid bounds drop every position option, including "--borderless".
    QTest::newRow("height 0: no position options") << QJsonValue(bounds(1, 2, 800, 0)) << quintptr(0) << false << base;
    // An owner of 0 means no owner option; here a nonzero owner adds "--owner-hwnd" without any
    // bounds.
    QTest::newRow("owner window") << QJsonValue() << quintptr(4711) << false << base + QStringList{"--owner-hwnd", "4711"};
    QTest::newRow("child of the owner")
        << QJsonValue(bounds(0, 40, 500, 400)) << quintptr(77) << true
        << base + QStringList{"--borderless", "--x", "0", "--y", "40", "--width", "500", "--height", "400",
                              "--owner-hwnd", "77", "--child"};
}

void TestNativePreviewHost::commandLine()
{
    QFETCH(QJsonValue, boundsValue);
    QFETCH(quintptr, owner);
    QFETCH(bool, child);
    QFETCH(QStringList, expected);
    QCOMPARE(NativePreviewHost::commandLine(QStringLiteral("/p/Aktas.pdf"), QString(),
                                            NativePreviewHost::normalisedBounds(boundsValue), owner, child),
             expected);
}

void TestNativePreviewHost::boundsLineIsCompactAndSorted()
{
    // The line is compact JSON with its keys in alphabetical order and a closing newline. The
    // width is raised from 100 to 320, and the negative x is kept as it is.
    QCOMPARE(NativePreviewHost::boundsLine(NativePreviewHost::normalisedBounds(bounds(-3, 7, 100, 500))),
             QByteArray("{\"height\":500,\"type\":\"bounds\",\"width\":320,\"x\":-3,\"y\":7}\n"));
}

void TestNativePreviewHost::locatesTheFirstCandidate()
{
    const QString app = m_dir.filePath(QStringLiteral("app"));
    // Creates both candidate folders with no host file in them, so nothing is found yet.
    QVERIFY(QDir().mkpath(app + "/orvane-preview-host") && QDir().mkpath(m_dir.filePath("preview-host")));
    QCOMPARE(NativePreviewHost::locateIn(app), QString());
    auto touch = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly);
    };
    QVERIFY(touch(m_dir.filePath("preview-host/orvane-sign-preview-host")));
    // The host in the sibling "preview-host" folder is found while the app folder has none.
    QCOMPARE(NativePreviewHost::locateIn(app), m_dir.filePath("preview-host/orvane-sign-preview-host"));
    QVERIFY(touch(app + "/orvane-sign-preview-host"));
    // Once the app folder holds the host itself, that file takes precedence over the sibling
    // folder.
    QCOMPARE(NativePreviewHost::locateIn(app), app + "/orvane-sign-preview-host");
    // A folder of the host's name is no program.
    QVERIFY(QDir().mkpath(app + "/orvane-preview-host/orvane-sign-preview-host"));
    QCOMPARE(NativePreviewHost::locateIn(app), app + "/orvane-sign-preview-host");
}

void TestNativePreviewHost::pageEvents_data()
{
    QTest::addColumn<QByteArray>("hostBody");
    QTest::addColumn<QStringList>("expected");

    // Each script writes protocol lines to standard output. "cat >/dev/null" keeps it running
    // until its input is closed.
    QTest::newRow("ready") << QByteArray("printf '{\"ok\":true}\\n'\ncat >/dev/null\n") << QStringList{"ready:/d/a.pdf"};
    // A CRLF ending is accepted. Text that is not JSON and objects without "ok" are ignored. A
    // later "ok":false becomes an error whose message is the state, here "busy".
    QTest::newRow("ready, then ok false in state busy")
        << QByteArray("printf '{\"ok\":true}\\r\\nnoise\\n{\"other\":1}\\n{\"ok\":false,\"state\":\"busy\"}\\n'\ncat >/dev/null\n")
        << QStringList{"ready:/d/a.pdf", "error:busy"};
    // A message takes precedence over the state. An exit before readiness then adds the generic
    // error as a second event.
    QTest::newRow("an error with its message")
        << QByteArray("printf '{\"ok\":false,\"state\":\"failed\",\"message\":\"Nepalaikomas failas\"}\\n'\nexit 1\n")
        << QStringList{"error:Nepalaikomas failas", "error:Native preview process exited before readiness."};
    // Half a line is held back until its newline arrives, so the two reads make one ready event.
    QTest::newRow("a line split across two reads")
        << QByteArray("printf '{\"ok\":'\nsleep 0.4\nprintf 'true}\\r\\n'\ncat >/dev/null\n") << QStringList{"ready:/d/a.pdf"};
    // Standard error text takes the place of the generic exit message, and only one event results.
    QTest::newRow("exits at once after standard error")
        << QByteArray("echo 'cannot open display :99' >&2\nexit 1\n") << QStringList{"error:cannot open display :99"};
    QTest::newRow("exits at once, silently")
        << QByteArray("exit 0\n") << QStringList{"error:Native preview process exited before readiness."};
    // A clean exit after readiness produces no event.
    QTest::newRow("exit after readiness is quiet") << QByteArray("printf '{\"ok\":true}\\n'\nexit 0\n")
                                                   << QStringList{"ready:/d/a.pdf"};
    // With neither a message nor a state, the error text is "unknown".
    QTest::newRow("ok false without message or state")
        << QByteArray("printf '{\"ok\":false}\\n'\ncat >/dev/null\n") << QStringList{"error:unknown"};
    // The page believes the window shows the document: a window gone wrong is reported.
    QTest::newRow("a crash after readiness")
        << QByteArray("printf '{\"ok\":true}\\n'\nsleep 0.2\nkill -SEGV $$\n")
        << QStringList{"ready:/d/a.pdf", "error:The preview window ended unexpectedly (it crashed)."};
    // A nonzero exit after readiness reports the exit code and then the standard error text.
    QTest::newRow("a failing exit after readiness")
        << QByteArray("printf '{\"ok\":true}\\n'\necho 'lost the display' >&2\nexit 3\n")
        << QStringList{"ready:/d/a.pdf", "error:The preview window ended unexpectedly (exit code 3): lost the display"};
}

void TestNativePreviewHost::pageEvents()
{
    QFETCH(QByteArray, hostBody);
    QFETCH(QStringList, expected);
    QVERIFY(!host(QStringLiteral("host.sh"), hostBody).isEmpty());
    NativePreviewHost preview;
    QSignalSpy events(&preview, &NativePreviewHost::pageEvent);
    preview.show(QJsonObject{{"bounds", bounds(0, 0, 640, 480)}}, prepared("/d/a.pdf"), 0);
    // Waits until as many events as expected have arrived, then keeps waiting briefly so that any
    // extra event would show up in the comparison.
    QTRY_COMPARE_WITH_TIMEOUT(eventTexts(events).size(), expected.size(), 5000);
    QTest::qWait(300);   // and nothing after them
    QCOMPARE(eventTexts(events), expected);
}

void TestNativePreviewHost::hostThatNeverGetsReadyIsEnded()
{
    QVERIFY(!host(QStringLiteral("silent.sh"), "cat >/dev/null\n").isEmpty());
    NativePreviewHost preview;
    // 500 ms appears in the message as "0.5 s".
    preview.setReadinessTimeoutMs(500);
    QSignalSpy events(&preview, &NativePreviewHost::pageEvent);
    preview.show(QJsonObject{{"bounds", bounds(0, 0, 640, 480)}}, prepared("/d/a.pdf"), 0);
    QPointer<QProcess> process = preview.runningProcess();
    QTRY_COMPARE_WITH_TIMEOUT(eventTexts(events),
                              QStringList{"error:The preview window did not get ready within 0.5 s; it was closed."}, 5000);
    // The process is no longer reported as running as soon as the timeout error is emitted; the
    // QProcess object itself goes away later.
    QVERIFY(!preview.runningProcess());
    QTRY_VERIFY_WITH_TIMEOUT(process.isNull(), 5000);   // asked to leave, and gone
    QTest::qWait(300);
    // Ending the silent host does not add an exit error after the timeout error.
    QCOMPARE(events.size(), 1);
}

void TestNativePreviewHost::standardErrorKeptIsBounded()
{
    // 256 KiB of complaints, then the last words, then an exit before readiness.
    QVERIFY(!host(QStringLiteral("noisy.sh"),
                  "i=0\nwhile [ $i -lt 4096 ]; do echo 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' >&2;"
                  " i=$((i+1)); done\necho 'the last words' >&2\nexit 1\n")
                 .isEmpty());
    NativePreviewHost preview;
    QSignalSpy events(&preview, &NativePreviewHost::pageEvent);
    // No bounds here: the stderr limit does not depend on placement.
    preview.show(QJsonObject(), prepared("/d/a.pdf"), 0);
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 1, 10000);
    const QString message = events.first().at(1).toJsonObject().value("message").toString();
    // The kept text is capped at kMaxStandardErrorChars and keeps the end of the stream, so the
    // last line survives the 256 KiB that came before it.
    QVERIFY2(message.size() <= NativePreviewHost::kMaxStandardErrorChars, qPrintable(QString::number(message.size())));
    QVERIFY(message.endsWith(QLatin1String("the last words")));
}

void TestNativePreviewHost::fittedBounds_data()
{
    QTest::addColumn<bool>("child");
    QTest::addColumn<QJsonObject>("wanted");
    QTest::addColumn<QRect>("expected");   // an empty width or height: the whole area

    // Expected rectangles that fill the screen use the primary screen's available area, which
    // excludes areas such as taskbars.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QTest::newRow("a rectangle on the screen as it is") << false << bounds(10, 20, 400, 300) << QRect(10, 20, 400, 300);
    QTest::newRow("1e6 wide and high: the screen") << false
                                                   << QJsonObject{{"x", 0}, {"y", 0}, {"width", 1e6}, {"height", 1e6}}
                                                   << screen;
    // An x at the int maximum is pulled back inside the screen: QRect's right() is left plus width
    // minus 1, so a width of 500 gives a left edge of right() - 499. The minimum y is pinned to
    // the top.
    QTest::newRow("the largest int as x: inside the screen")
        << false << QJsonObject{{"x", 2147483647.0}, {"y", -2147483648.0}, {"width", 500}, {"height", 400}}
        << QRect(screen.right() - 499, screen.top(), 500, 400);
    QTest::newRow("child: inside the owner as it is") << true << bounds(10, 20, 330, 250) << QRect(10, 20, 330, 250);
    // In client coordinates the rectangle is fitted into the owner's 400 by 300 area, so the
    // oversized request becomes the whole client area from 0,0.
    QTest::newRow("child: 1e6 is the owner's client area")
        << true << QJsonObject{{"x", 30}, {"y", 40}, {"width", 1e6}, {"height", 1e6}} << QRect(0, 0, 400, 300);
}

void TestNativePreviewHost::fittedBounds()
{
    QFETCH(bool, child);
    QFETCH(QJsonObject, wanted);
    QFETCH(QRect, expected);
    // The script records its arguments in "args" and keeps running until its input closes.
    QVERIFY(!host(QStringLiteral("placed.sh"), "echo \"$@\" > args\ncat >/dev/null\n").isEmpty());
    QWidget owner;
    owner.resize(400, 300);
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    QJsonObject request{{"bounds", wanted}};
    if (child)
        request.insert("coordinateSpace", "client");
    NativePreviewHost preview;
    const QJsonObject reply = preview.show(request, prepared("/d/a.pdf"), quintptr(owner.winId()));
    const QJsonObject used = reply.value("bounds").toObject();
    QCOMPARE(QRect(used.value("x").toInt(), used.value("y").toInt(), used.value("width").toInt(),
                   used.value("height").toInt()),
             expected);
    // The host is given the same rectangle.
    QTRY_VERIFY(QFileInfo(m_dir.filePath("args")).size() > 0);
    QFile args(m_dir.filePath("args"));
    QVERIFY(args.open(QIODevice::ReadOnly));
    const QString line = QString::fromUtf8(args.readAll());
    QVERIFY2(line.contains(QStringLiteral("--x %1 --y %2 --width %3 --height %4")
                               .arg(expected.x())
                               .arg(expected.y())
                               .arg(expected.width())
                               .arg(expected.height())),
             qPrintable(line));
    QCOMPARE(line.contains(QLatin1String("--child")), child);
    preview.close();
    // Removing "args" keeps the next row's wait from seeing this row's file.
    QFile::remove(m_dir.filePath("args"));
}

void TestNativePreviewHost::movingTheSameDocumentWritesOneBoundsLine()
{
    // The script copies everything written to its input into "input", so the bounds lines sent to
    // it can be read back after it exits.
    QVERIFY(!host(QStringLiteral("steady.sh"), "echo \"$@\" > args\nprintf '{\"ok\":true}\\n'\ncat > input\n").isEmpty());
    NativePreviewHost preview;
    QSignalSpy events(&preview, &NativePreviewHost::pageEvent);
    const QJsonObject request{{"bounds", bounds(10, 20, 640, 480)}, {"downloadUrl", "/d/1"}, {"fileHash", "ab"}};
    const QJsonObject first = preview.show(request, prepared("/d/a.pdf"), 0);
    QCOMPARE(first.value("renderer").toString(), QStringLiteral("windows-preview-handler-qt"));
    QTRY_COMPARE(events.size(), 1);
    QProcess *process = preview.runningProcess();
    const qint64 pid = process->processId();

    QJsonObject moved = request;
    moved.insert("bounds", bounds(30, 40, 100, 500));
    const QJsonObject second = preview.show(moved, prepared("/d/a.pdf"), 0);
    // Moving the same document reports the update renderer and keeps the same process and pid
    // instead of starting a new host.
    QCOMPARE(second.value("renderer").toString(), QStringLiteral("windows-preview-handler-update"));
    QCOMPARE(second.value("path").toString(), QStringLiteral("/d/a.pdf"));
    QCOMPARE(preview.runningProcess(), process);
    QCOMPARE(process->processId(), pid);
    // Makes sure the bounds line has been written before the input is closed.
    QVERIFY(process->waitForBytesWritten(2000) || process->bytesToWrite() == 0);

    QPointer<QProcess> ending(process);
    QVERIFY(preview.close());
    QTRY_VERIFY_WITH_TIMEOUT(ending.isNull(), 5000);   // it left when its input closed
    QFile input(m_dir.filePath("input"));
    QVERIFY(input.open(QIODevice::ReadOnly));
    // Exactly one bounds line was sent, with the width of 100 raised to 320.
    QCOMPARE(input.readAll(), QByteArray("{\"height\":500,\"type\":\"bounds\",\"width\":320,\"x\":30,\"y\":40}\n"));
    QCOMPARE(events.size(), 1);   // the ended host's exit is not reported
}

void TestNativePreviewHost::anotherDocumentOrNoBoundsReplacesTheHost()
{
    // After its input closes, this host writes to standard error and exits with code 3, which
    // would be a failing exit if it had ended on its own.
    QVERIFY(!host(QStringLiteral("steady.sh"), "printf '{\"ok\":true}\\n'\ncat >/dev/null\necho gone >&2\nexit 3\n").isEmpty());
    NativePreviewHost preview;
    QSignalSpy events(&preview, &NativePreviewHost::pageEvent);
    const QJsonObject request{{"bounds", bounds(0, 0, 640, 480)}};
    preview.show(request, prepared("/d/a.pdf"), 0);
    QPointer<QProcess> first = preview.runningProcess();
    QTRY_COMPARE(events.size(), 1);

    preview.show(request, prepared("/d/b.pdf"), 0);
    QPointer<QProcess> second = preview.runningProcess();
    QVERIFY(second != first);
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 5000);   // asked to leave, then gone
    // Only the two ready events appear: the exit of the replaced host is not reported, even though
    // it fails.
    QTRY_COMPARE(eventTexts(events), (QStringList{"ready:/d/a.pdf", "ready:/d/b.pdf"}));

    // The same document without bounds is shown anew as well.
    preview.show(QJsonObject(), prepared("/d/b.pdf"), 0);
    // A request without bounds starts a new host, even for the document already shown.
    QVERIFY(preview.runningProcess() != second);
    QTRY_VERIFY_WITH_TIMEOUT(second.isNull(), 5000);
    QTRY_COMPARE(events.size(), 3);
    QTest::qWait(200);
    QCOMPARE(eventTexts(events), (QStringList{"ready:/d/a.pdf", "ready:/d/b.pdf", "ready:/d/b.pdf"}));
}

void TestNativePreviewHost::convertedRendererIsKept()
{
    // This host never reports readiness; show() still returns its reply right away.
    QVERIFY(!host(QStringLiteral("steady.sh"), "cat >/dev/null\n").isEmpty());
    NativePreviewHost preview;
    const QJsonObject reply =
        preview.show(QJsonObject(), prepared("/c/0a.pdf", QStringLiteral("msoffice-com-pdf-qt-cached")), 0);
    // A renderer that the prepared document already names is kept, and the reply marks it as
    // converted.
    QCOMPARE(reply.value("converted").toBool(), true);
    QCOMPARE(reply.value("renderer").toString(), QStringLiteral("msoffice-com-pdf-qt-cached"));
    QCOMPARE(reply.value("filename").toString(), QStringLiteral("0a.pdf"));
}

void TestNativePreviewHost::startFailures()
{
    NativePreviewHost preview;
    // A path that does not exist makes show() throw a std::exception with the NOT_FOUND code.
    NativePreviewHost::setProgramForTesting(m_dir.filePath(QStringLiteral("absent")));
    QString failure;
    try {
        preview.show(QJsonObject(), prepared("/d/a.pdf"), 0);
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    QCOMPARE(failure, QStringLiteral("ORVANE_SIGN_NATIVE_PREVIEW_HOST_NOT_FOUND: Orvane Sign Windows preview host was not found."));

    // A file that is there but cannot run.
    QFile notRunnable(m_dir.filePath(QStringLiteral("not-runnable")));
    // An empty file that is created without the execute bit, so it exists but cannot be started.
    QVERIFY(notRunnable.open(QIODevice::WriteOnly));
    notRunnable.close();
    NativePreviewHost::setProgramForTesting(notRunnable.fileName());
    failure.clear();
    try {
        preview.show(QJsonObject(), prepared("/d/a.pdf"), 0);
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    QVERIFY2(failure.startsWith(QLatin1String("ORVANE_SIGN_NATIVE_PREVIEW_START_FAILED: ")), qPrintable(failure));
    // A failed start leaves no process behind.
    QVERIFY(!preview.runningProcess());

    // Page coordinates with no window to place them in are never taken for screen ones.
    QVERIFY(!host(QStringLiteral("steady.sh"), "cat >/dev/null\n").isEmpty());
    failure.clear();
    try {
        // Client coordinates with owner 0 have no window to be placed in, so show() throws instead
        // of treating them as screen coordinates.
        preview.show(QJsonObject{{"coordinateSpace", "client"}, {"bounds", bounds(10, 10, 400, 300)}},
                     prepared("/d/a.pdf"), 0);
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    QCOMPARE(failure, QStringLiteral("ORVANE_SIGN_NATIVE_PREVIEW_START_FAILED: The preview cannot be placed over the "
                                     "page: the application has no window."));
    QVERIFY(!preview.runningProcess());
}

QTEST_MAIN(TestNativePreviewHost)
#include "test_nativepreviewhost.moc"
