/*
 * Tests the file-based handoff that passes a protocol link or a show request from a second start
 * to the running instance. A start writes a command file into SingleInstance::commandsDirectory(),
 * processHandoffCommands then handles the files in name order, and every action is logged with
 * link arguments redacted. The helpers build command paths, write files with a back-dated
 * modification time, and poll the shared log file. init removes both the commands directory and
 * the log, so no case sees another case's files. The last case starts the real app twice and
 * checks the handoff end to end across processes.
 */
#include "shell/applicationidentity.h"
#include "shell/singleinstance.h"

#include <QtTest>

#include <unistd.h>

namespace {

// Turns each callback of processHandoffCommands into one line in calls, so a test can compare the
// exact order and kind of actions against a single QStringList; protocol links keep their full
// text after the "protocol " prefix.
struct Recorder
{
    QStringList calls;
    void run()
    {
        SingleInstance::processHandoffCommands([this](const QString &link) { calls << QStringLiteral("protocol ") + link; },
                                               [this] { calls << QStringLiteral("show"); });
    }
};

// Builds command-<stamp>-42.txt in the commands directory. Stamps of equal length sort in numeric
// order, which the ordering tests rely on, and 42 fills the place where the writer puts its pid.
QString commandPath(const QString &stamp)
{
    return QDir(SingleInstance::commandsDirectory()).filePath(QStringLiteral("command-%1-42.txt").arg(stamp));
}

// Writes content to path and, when ageSeconds is positive, moves the modification time back by
// that many seconds, so staleness can be tested without waiting. QVERIFY here only returns from
// this helper, so a failure marks the test failed while the caller carries on.
void writeCommand(const QString &path, const QByteArray &content, int ageSeconds = 0)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Flushes before setting the time, because buffered bytes written later at close would move
    // the modification time back to now.
    file.flush();
    if (ageSeconds > 0)
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime));
}

// Returns the whole log as text, or an empty string while no log exists yet, so callers can search
// it without checking for the file first.
QString readLog()
{
    QFile log(SingleInstance::logFilePath());
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

// Other processes write the log and there is no signal to wait on, so this rereads it every 50 ms
// until needle appears or timeoutMs passes; a 7000 ms timeout gives roughly 140 reads before it
// returns false.
bool waitForLog(const QString &needle, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (readLog().contains(needle))
            return true;
        QThread::msleep(50);
    }
    return false;
}

}  // namespace

class TestHandoff : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void commandsRunInNameOrder();
    void staleFilesAreDeletedUnread_data();
    void staleFilesAreDeletedUnread();
    void writerCommitsAndRedacts();
    void redaction_data();
    void redaction();
    void unreadableFileSkippedUntilStale();
    void secondStartHandsOffToRunningInstance();
};

// Runs before each test function and each data row, so counts such as the two received lines below
// always start from an empty directory and an empty log.
void TestHandoff::init()
{
    QDir(SingleInstance::commandsDirectory()).removeRecursively();
    QFile::remove(SingleInstance::logFilePath());
}

// The files are written out of name order to show that sorting decides the order. Stamp 1 is a
// link padded with spaces, stamp 2 is show, stamp 3 is an unknown word with CRLF, stamp 4 is blank
// and stamp 5 is a link with a mixed-case scheme and no slashes. The expected calls show that the
// unknown word acts as show, the blank file yields nothing, and links are trimmed but keep their
// case.
void TestHandoff::commandsRunInNameOrder()
{
    writeCommand(commandPath("20261212100000003"), "other-word\r\n");
    writeCommand(commandPath("20261212100000001"), "  orvanesign://activate?code=first  \n");
    writeCommand(commandPath("20261212100000002"), "show\n");
    writeCommand(commandPath("20261212100000004"), "\n");
    writeCommand(commandPath("20261212100000005"), "OrvaneSign:activate?code=second\n");
    Recorder recorder;
    recorder.run();
    QCOMPARE(recorder.calls, (QStringList{"protocol orvanesign://activate?code=first", "show", "show",
                                          "protocol OrvaneSign:activate?code=second"}));
    // Every file is deleted after processing, including the blank one and the one with the unknown
    // word.
    QVERIFY(QDir(SingleInstance::commandsDirectory()).isEmpty());
    const QString log = readLog();
    QCOMPARE(log.count(QLatin1String("handoff received protocol")), 2);
    QCOMPARE(log.count(QLatin1String("handoff received show")), 2);
    // Received actions are logged, but the code values inside the links must never reach the log.
    QVERIFY(!log.contains(QLatin1String("first")) && !log.contains(QLatin1String("second")));
}

// The link rows vary case, leading space, a URL: prefix, and quotes around a link without slashes,
// and each must be redacted; the arguments that are not links must come back unchanged.
void TestHandoff::redaction_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<bool>("redacted");
    QTest::newRow("link") << QStringLiteral("orvanesign://activate?code=SECRET") << true;
    QTest::newRow("upper case") << QStringLiteral("ORVANESIGN://activate?code=SECRET") << true;
    QTest::newRow("leading space") << QStringLiteral(" orvanesign://activate?code=SECRET") << true;
    QTest::newRow("URL: prefix") << QStringLiteral("URL:orvanesign://activate?code=SECRET") << true;
    QTest::newRow("quoted") << QStringLiteral("\"OrvaneSign:activate?code=SECRET\"") << true;
    QTest::newRow("other argument") << QStringLiteral("--tray") << false;
    QTest::newRow("program path") << QStringLiteral("/usr/bin/orvane-sign-app") << false;
}

void TestHandoff::redaction()
{
    QFETCH(QString, argument);
    QFETCH(bool, redacted);
    const QString logged = SingleInstance::redactProtocolUrl(argument);
    QVERIFY(!logged.contains(QLatin1String("SECRET")));
    // The logged text equals the argument exactly when no redaction is expected, so non-link
    // arguments pass through untouched and every link form is altered.
    QCOMPARE(logged == argument, !redacted);
}

// The rows sit on both sides of the cut-off: a file 300 seconds old still runs, and one 301
// seconds old is deleted without being run.
void TestHandoff::staleFilesAreDeletedUnread_data()
{
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<bool>("executed");
    QTest::newRow("fresh") << 1 << true;
    QTest::newRow("300 s") << 300 << true;
    QTest::newRow("301 s") << 301 << false;
    QTest::newRow("a day") << 86400 << false;
}

void TestHandoff::staleFilesAreDeletedUnread()
{
    QFETCH(int, ageSeconds);
    QFETCH(bool, executed);
    writeCommand(commandPath("20261212100000001"), "show\n", ageSeconds);
    Recorder recorder;
    recorder.run();
    QCOMPARE(recorder.calls.size(), executed ? 1 : 0);
    // Whether the file was run or skipped as stale, it is gone afterwards.
    QVERIFY(QDir(SingleInstance::commandsDirectory()).isEmpty());
}

// An empty argument is written as a show command and a padded link is written trimmed, as both the
// log and the later processing confirm.
void TestHandoff::writerCommitsAndRedacts()
{
    QVERIFY(SingleInstance::writeHandoffCommand(QString()));
    QThread::msleep(3);  // one process writes one command per start; names differ by the millisecond
    QVERIFY(SingleInstance::writeHandoffCommand(QStringLiteral(" ORVANESIGN://activate?code=TOPSECRET ")));
    // Sorting with QDir::Name puts the empty-argument file first, because its stamp is earlier.
    const QStringList files = QDir(SingleInstance::commandsDirectory()).entryList(QDir::Files, QDir::Name);
    QCOMPARE(files.size(), 2);
    // The name must hold a 17-digit stamp followed by the writer's pid, which here is this test
    // process.
    QVERIFY(QRegularExpression(QStringLiteral("^command-\\d{17}-%1\\.txt$").arg(QCoreApplication::applicationPid()))
                .match(files.first()).hasMatch());
    const QString log = readLog();
    QVERIFY(log.contains(QLatin1String("handoff write show: ok")));
    // In the log the scheme is lowercased and everything after the query mark is replaced by
    // <redacted>.
    QVERIFY(log.contains(QLatin1String("handoff write orvanesign://activate?<redacted>: ok")));
    QVERIFY(!log.contains(QLatin1String("TOPSECRET")));
    Recorder recorder;
    recorder.run();
    // Processing the two written files gives show first, then the link, trimmed but in its
    // original case.
    QCOMPARE(recorder.calls, (QStringList{"show", "protocol ORVANESIGN://activate?code=TOPSECRET"}));
}

// The files are made write-only for their owner so they cannot be read. The fresh file must stay
// for a later attempt, the stale file must be deleted, and neither one runs.
void TestHandoff::unreadableFileSkippedUntilStale()
{
    if (::geteuid() == 0) {
        // Root reads every file: repeat this case as an unprivileged user in a child process.
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("setpriv is needed to run this case without root");
        QTemporaryDir shared;
        // The child runs as another user, so the shared directory must be writable by others as
        // well as by the owner.
        QVERIFY(QFile::setPermissions(shared.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                         | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Points the child's per-user locations into the shared directory and drops the
        // runtime-directory variable, so none of the child's paths refer to the original user's
        // locations.
        environment.insert(QStringLiteral("LOCALAPPDATA"), shared.path());
        environment.insert(QStringLiteral("HOME"), shared.path());
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Runs this same test binary, limited to this one test function, under an unprivileged
        // user id with no supplementary groups, so the non-root branch below runs there.
        child.start(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                              QCoreApplication::applicationFilePath(), QStringLiteral("unreadableFileSkippedUntilStale")});
        QVERIFY(child.waitForFinished(30000));
        const QByteArray output = child.readAll();
        // Passing needs both a zero exit code and the PASS line; on failure, the child's merged
        // output becomes the message.
        QVERIFY2(child.exitCode() == 0 && output.contains("PASS   : TestHandoff::unreadableFileSkippedUntilStale()"), output.constData());
        return;
    }
    const QString fresh = commandPath("20261212100000001");
    const QString stale = commandPath("20261212100000002");
    writeCommand(fresh, "show\n");
    writeCommand(stale, "show\n", 400);
    // Leaves only the owner's write bit, so reads by any user other than root fail.
    QVERIFY(QFile::setPermissions(fresh, QFileDevice::WriteOwner));
    QVERIFY(QFile::setPermissions(stale, QFileDevice::WriteOwner));
    Recorder recorder;
    recorder.run();
    QVERIFY(recorder.calls.isEmpty());
    QVERIFY(QFileInfo::exists(fresh));
    QVERIFY(!QFileInfo::exists(stale));
}

// Started with --tray, the first process becomes the running instance; waiting for its start line
// in the log makes sure it is ready before the second start.
void TestHandoff::secondStartHandsOffToRunningInstance()
{
    const QString app = QStringLiteral(ORVANE_SIGN_APP_PATH);
    QProcess primary;
    primary.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    primary.start(app, {QStringLiteral("--tray")});
    QVERIFY(primary.waitForStarted());
    // Kills the first instance whenever the function leaves, including after a failed QVERIFY.
    auto stopPrimary = qScopeGuard([&] {
        primary.kill();
        primary.waitForFinished();
    });
    QVERIFY2(waitForLog(QStringLiteral("primary start args: "), 15000), qPrintable(readLog()));

    QElapsedTimer elapsed;
    elapsed.start();
    QProcess secondary;
    // The second start carries a link with a secret code, and it must exit with code 0 in under
    // 2000 ms once it has handed the link off.
    secondary.start(app, {QStringLiteral("ORVANESIGN://activate?code=CODE-4711&workspace=acme")});
    QVERIFY(secondary.waitForFinished(10000));
    const qint64 secondaryMs = elapsed.elapsed();
    qInfo("second start exited after %lld ms", secondaryMs);
    QCOMPARE(secondary.exitStatus(), QProcess::NormalExit);
    QCOMPARE(secondary.exitCode(), 0);
    QVERIFY(secondaryMs < 2000);

    // The running instance must receive the link, and the log must hold the redacted write line
    // but never the code.
    QVERIFY2(waitForLog(QStringLiteral("handoff received protocol"), 7000), qPrintable(readLog()));
    const QString log = readLog();
    QVERIFY(log.contains(QLatin1String("handoff write orvanesign://activate?<redacted>: ok")));
    QVERIFY(!log.contains(QLatin1String("CODE-4711")));
    QVERIFY(primary.state() == QProcess::Running);

    QProcess show;
    // A start with no arguments must hand off a show request to the same running instance.
    show.start(app, {});
    QVERIFY(show.waitForFinished(10000));
    QCOMPARE(show.exitCode(), 0);
    QVERIFY2(waitForLog(QStringLiteral("handoff received show"), 7000), qPrintable(readLog()));
}

int main(int argc, char *argv[])
{
    // The application object is built and the identity applied before any case runs, because every
    // case asks for the commands directory and the log path.
    QCoreApplication application(argc, argv);
    applyApplicationIdentity();
    TestHandoff test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_handoff.moc"
