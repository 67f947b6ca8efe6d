// How an Office export runs, with a stand-in for soffice that reports what it was given: its
// import filter and profile, a lower priority, an address-space limit, a process group and a
// network of its own. And the queue the app's exports wait in: one export at a time, the
// waiting pool thread given back to the global pool meanwhile, and cancelAll() ending the
// running and the waiting exports without touching later ones.
#include "preview/officeexporter.h"
#include "preview/officeexportqueue.h"

#include "minimaloffice.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

namespace {

QString readText(const QString &path)
{
    QFile file(path);
    // An unreadable file gives an empty string, so every value then reported from it is empty.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The value after "<key>=" on its own line of a report.
QString reported(const QString &report, const QString &key)
{
    // The first line that starts with key= wins. An absent key gives an empty string, which toInt
    // and toLongLong read as 0.
    for (const QString &line : report.split(QLatin1Char('\n'))) {
        if (line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1);
    }
    return QString();
}

}  // namespace

class TestOfficeExportQueue : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void runsInsideItsLimits_data();
    void runsInsideItsLimits();
    void oneAtATimeWithoutHoldingAGlobalThread();
    void cancelAllEndsRunningAndWaitingExports();

private:
    // Points ORVANE_SIGN_SOFFICE at a shell script with this body.
    void fakeOffice(const QByteArray &body);
    QString docx(const QString &name);

    QTemporaryDir m_dir;
};

void TestOfficeExportQueue::initTestCase() { QVERIFY(m_dir.isValid()); }

void TestOfficeExportQueue::cleanup() { qunsetenv("ORVANE_SIGN_SOFFICE"); }

void TestOfficeExportQueue::fakeOffice(const QByteArray &body)
{
    // The counter gives each call a script file of its own instead of rewriting an earlier one.
    static int made = 0;
    const QString path = m_dir.filePath(QStringLiteral("soffice-%1.sh").arg(++made));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body);
    file.close();
    // Owner read, write and execute; without the execute bit the exporter could not start the
    // script.
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // encodeName turns the path into local 8-bit bytes for the environment.
    qputenv("ORVANE_SIGN_SOFFICE", QFile::encodeName(path));
}

QString TestOfficeExportQueue::docx(const QString &name)
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    // An empty path on failure makes the export fail at its source; the write itself is not
    // checked.
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(minimalDocx({QStringLiteral("Eksportas")}));
    return path;
}

void TestOfficeExportQueue::runsInsideItsLimits_data()
{
    QTest::addColumn<bool>("ownNetwork");
    QTest::newRow("a network of its own") << true;
    QTest::newRow("isolation off") << false;
}

void TestOfficeExportQueue::runsInsideItsLimits()
{
    QFETCH(bool, ownNetwork);
    const QString report = m_dir.filePath(QStringLiteral("report-%1").arg(ownNetwork));
    const QByteArray reportPath = QFile::encodeName(report);
    // The script reports its niceness, its address-space limit in KiB, its network namespace link,
    // its process group (field 5 of /proc/<pid>/stat) and its own pid, then prints one arg= line
    // for each argument.
    fakeOffice("{ echo \"nice=$(nice)\"; echo \"memory=$(ulimit -v)\"; echo \"net=$(readlink /proc/self/ns/net)\";"
               " echo \"group=$(cut -d' ' -f5 /proc/$$/stat)\"; echo \"pid=$$\";"
               " for a in \"$@\"; do echo \"arg=$a\"; done; } > '" + reportPath + "'\n"
               "for a in \"$@\"; do case \"$a\" in -env:UserInstallation=file://*) cp \"${a#-env:UserInstallation=file://}"
               "/user/registrymodifications.xcu\" '" + reportPath + ".xcu';; esac; done\n"
               "echo 'the stand-in exports nothing' >&2\nexit 1\n");
    OfficeExporter::Limits limits;
    limits.networkIsolation = ownNetwork;
    const OfficeExporter::Result result = OfficeExporter::exportToPdf(
        docx(QStringLiteral("Ribos.docx")), m_dir.filePath(QStringLiteral("ribos.pdf")), QStringLiteral("word"), limits);
    QCOMPARE(result.ok, false);
    QCOMPARE(result.message, QStringLiteral("the stand-in exports nothing"));
    QCOMPARE(result.networkIsolated, ownNetwork);

    const QString text = readText(report);
    const int ownNice = ::getpriority(PRIO_PROCESS, 0);
    // The export's niceness is added to the test's own and capped at 19, the highest value. With
    // an own niceness of 15, any kNiceness of 4 or more gives 19.
    QCOMPARE(reported(text, QStringLiteral("nice")).toInt(), qMin(19, ownNice + OfficeExporter::kNiceness));
    // ulimit -v reports KiB, so the limit in bytes is divided by 1024 before comparing.
    QCOMPARE(reported(text, QStringLiteral("memory")).toLongLong(), OfficeExporter::kAddressSpaceBytes / 1024);
    // A group number equal to the script's pid means the script leads a process group of its own.
    QCOMPARE(reported(text, QStringLiteral("group")), reported(text, QStringLiteral("pid")));
    // symLinkTarget resolves the link text against /proc/self/ns, so fileName() recovers exactly
    // what readlink printed. Different text means a different network namespace.
    const QString ownNet = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/net"));
    QVERIFY(!ownNet.isEmpty());
    QCOMPARE(reported(text, QStringLiteral("net")) != QFileInfo(ownNet).fileName(), ownNetwork);
    // The filter must reach the program as one argument, spaces included, so it is matched as a
    // whole line.
    QVERIFY2(text.contains(QLatin1String("\narg=--infilter=MS Word 2007 XML\n")), qPrintable(text));
    QVERIFY(text.contains(QLatin1String("\narg=--headless\n")));
    // The profile it was given keeps outside resources out.
    const QString settings = readText(report + QStringLiteral(".xcu"));
    QVERIFY2(settings.contains(QLatin1String("<prop oor:name=\"BlockUntrustedRefererLinks\" oor:op=\"fuse\"><value>true"
                                             "</value></prop>")),
             qPrintable(settings));
    // The profile file must also be byte for byte what profileSettings() produces.
    QCOMPARE(settings, QString::fromUtf8(OfficeExporter::profileSettings()));
}

void TestOfficeExportQueue::oneAtATimeWithoutHoldingAGlobalThread()
{
    const QString log = m_dir.filePath(QStringLiteral("order.log"));
    // Each run appends start, sleeps 1.5 s, then appends end. Two runs that overlapped would log
    // start twice in a row.
    fakeOffice("echo start >> '" + QFile::encodeName(log) + "'\nsleep 1.5\necho end >> '" + QFile::encodeName(log)
               + "'\nexit 0\n");
    // One global thread, as on a small machine under load: an export that held it would
    // starve everything else.
    QThreadPool *global = QThreadPool::globalInstance();
    const int threads = global->maxThreadCount();
    global->setMaxThreadCount(1);
    // The guard restores the thread count on every way out, failed checks included.
    const auto restore = qScopeGuard([&] { global->setMaxThreadCount(threads); });

    const QString source = docx(QStringLiteral("Eile.docx"));
    auto exportOn = [&](const QString &target) {
        // source and target are copied into the task because target is a parameter of exportOn and
        // is gone when exportOn returns.
        return QtConcurrent::run(global, [source, target] {
            return OfficeExportQueue::instance().run(source, target, QStringLiteral("word")).exported;
        });
    };
    QFuture<OfficeExporter::Result> first = exportOn(m_dir.filePath(QStringLiteral("a.pdf")));
    QFuture<OfficeExporter::Result> second = exportOn(m_dir.filePath(QStringLiteral("b.pdf")));
    // Waits until the first export has started, so one export is running and the other is queued.
    QTRY_VERIFY_WITH_TIMEOUT(readText(log).startsWith(QLatin1String("start")), 10000);
    // With one global thread, this task can finish only if neither the running export nor the
    // waiting one holds that thread.
    QFuture<int> other = QtConcurrent::run(global, [] { return 42; });
    QTRY_VERIFY_WITH_TIMEOUT(other.isFinished(), 5000);
    QVERIFY(!second.isFinished());   // the other work did not wait for the exports
    QTRY_VERIFY_WITH_TIMEOUT(first.isFinished() && second.isFinished(), 20000);
    // The strict start, end, start, end order shows that the second run began only after the first
    // had ended.
    QCOMPARE(readText(log), QStringLiteral("start\nend\nstart\nend\n"));
    QCOMPARE(first.result().message, QStringLiteral("LibreOffice did not create PDF output."));
}

void TestOfficeExportQueue::cancelAllEndsRunningAndWaitingExports()
{
    const QString pid = m_dir.filePath(QStringLiteral("running.pid"));
    // Records its pid, then sleeps 300 s, far past every wait in the test, so only the cancel can
    // end it in time.
    fakeOffice("echo $$ > '" + QFile::encodeName(pid) + "'\nsleep 300\n");
    const QString source = docx(QStringLiteral("Atsaukti.docx"));
    // A pool of two of its own lets both callers run at once, one export running and one waiting
    // in the queue.
    QThreadPool callers;
    callers.setMaxThreadCount(2);
    auto exportOn = [&](const QString &target) {
        return QtConcurrent::run(&callers, [source, target] {
            return OfficeExportQueue::instance().run(source, target, QStringLiteral("word")).exported;
        });
    };
    // The queue is one instance shared by the whole process and earlier tests have used it, so
    // only the difference in its count is checked.
    const int started = OfficeExportQueue::instance().startedCount();
    QFuture<OfficeExporter::Result> running = exportOn(m_dir.filePath(QStringLiteral("c.pdf")));
    QFuture<OfficeExporter::Result> waiting = exportOn(m_dir.filePath(QStringLiteral("d.pdf")));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pid).size() > 0, 10000);

    QElapsedTimer clock;
    clock.start();
    OfficeExportQueue::instance().cancelAll();
    QTRY_VERIFY_WITH_TIMEOUT(running.isFinished() && waiting.isFinished(), 5000);
    // The cancel must not wait out the 300 s sleep.
    QVERIFY(clock.elapsed() < 5000);
    for (const OfficeExporter::Result &result : {running.result(), waiting.result()}) {
        QVERIFY(result.cancelled);
        QCOMPARE(result.message, QStringLiteral("The export was cancelled."));
    }
    QCOMPARE(OfficeExportQueue::instance().startedCount(), started + 1);   // the waiting one never ran
    const pid_t office = pid_t(readText(pid).trimmed().toInt());
    QVERIFY(office > 0);
    QTRY_VERIFY_WITH_TIMEOUT(::kill(office, 0) != 0, 5000);

    // A later export is not cancelled.
    fakeOffice("exit 0\n");
    const OfficeExporter::Result later = exportOn(m_dir.filePath(QStringLiteral("e.pdf"))).result();
    QVERIFY(!later.cancelled);
    // It ran to the end and got the normal no-output message, so the earlier cancel did not carry
    // over to it.
    QCOMPARE(later.message, QStringLiteral("LibreOffice did not create PDF output."));
}

// A core application without a GUI supplies the event loop that the QTRY checks turn.
QTEST_GUILESS_MAIN(TestOfficeExportQueue)
#include "test_officeexportqueue.moc"
