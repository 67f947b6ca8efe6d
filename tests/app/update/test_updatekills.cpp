// The updater killed with SIGKILL in the middle of its work: a child process downloads,
// verifies and records the installer over and over, and is killed while downloading, while the
// signature check and the readiness record's save run, and right after "ready". Every time, a
// fresh start either shows "ready" with the whole, correct installer, or not "ready" at all and
// no partial files.
#include "updatetesting.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/types.h>

using namespace UpdateTesting;

namespace {

// Child: one status line per change; 150 ms after "ready" the installer is removed and the next
// check brings it back (same version, file missing), so the cycle repeats until the child is killed.
int updateLoop(int argc, char *argv[])
{
    QApplication app(argc, argv);
    UpdateManager manager(nullptr);
    QObject::connect(&manager, &UpdateManager::statusChanged, &manager, [&manager](const QJsonObject &status) {
        const QString state = status.value(QLatin1String("state")).toString();
        std::printf("%s|%s\n", qPrintable(state), qPrintable(status.value(QLatin1String("message")).toString()));
        std::fflush(stdout);
        if (state == QLatin1String("available")) {
            QMetaObject::invokeMethod(&manager, &UpdateManager::startUpdate, Qt::QueuedConnection);
        } else if (state == QLatin1String("ready")) {
            QTimer::singleShot(150, &manager, [&manager] {
                QFile::remove(manager.installerPath());
                manager.checkForUpdates(false);
            });
        } else if (state.endsWith(QLatin1String("_failed"))) {
            QCoreApplication::exit(3);
        }
    });
    manager.checkForUpdates(false);
    return app.exec();
}

}  // namespace

class TestUpdateKills : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void neverReadyWithABadInstaller_data();
    void neverReadyWithABadInstaller();
    void bothOutcomesWereSeen();

private:
    QTemporaryDir m_temp;
    StandinServer m_server;
    int m_readyAfterKill = 0;
    int m_notReadyAfterKill = 0;
};

void TestUpdateKills::initTestCase()
{
    QString error;
    QVERIFY2(startFeed(m_server, m_temp.filePath(QStringLiteral("feed")), 4 * 1024 * 1024, &error), qPrintable(error));
}

void TestUpdateKills::neverReadyWithABadInstaller_data()
{
    QTest::addColumn<QString>("marker");   // the child's output that starts the countdown
    QTest::addColumn<int>("maxDelayMs");
    QTest::addColumn<int>("rounds");
    QTest::newRow("during the download") << "downloading|" << 40 << 8;
    QTest::newRow("during the signature check and the record's save") << "Tikrinamas naujinimo skaitmeninis parašas." << 300 << 14;
    QTest::newRow("right after ready") << "ready|" << 100 << 6;
}

void TestUpdateKills::neverReadyWithABadInstaller()
{
    QFETCH(QString, marker);
    QFETCH(int, maxDelayMs);
    QFETCH(int, rounds);
    QRandomGenerator random(20261213);
    for (int round = 0; round < rounds; ++round) {
        clearUpdates();
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--update-loop")});
        QVERIFY(child.waitForStarted());
        QByteArray output;
        // The first cycle ends in "ready"; the countdown starts at the marker of the second.
        const bool reached = QTest::qWaitFor(
            [&] {
                output += child.readAllStandardOutput();
                const int firstReady = output.indexOf("ready|");
                return firstReady >= 0 && output.indexOf(marker.toUtf8(), firstReady + 1) >= 0;
            },
            60000);
        QVERIFY2(reached, output.constData());
        QTest::qWait(int(random.bounded(maxDelayMs + 1)));
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(5000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        UpdateManager restarted(nullptr);
        const QStringList left = updateFiles();
        QVERIFY2(!left.contains(kInstallerName + QLatin1String(".part")), qPrintable(left.join(QLatin1Char(' '))));
        if (restarted.state() != QLatin1String("ready")) {
            QCOMPARE(restarted.state(), QStringLiteral("idle"));
            QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
            ++m_notReadyAfterKill;
            continue;
        }
        ++m_readyAfterKill;
        QFile record(UpdateManager::readinessRecordPath());
        QVERIFY(record.open(QIODevice::ReadOnly));
        const ManifestCheck check = parseManifest(record.readAll(), UpdateManager::feedUrl(), QStringLiteral("0.2.5"), true);
        QVERIFY2(check.ok, qPrintable(check.error));
        QCOMPARE(QFileInfo(restarted.installerPath()).size(), check.manifest.installerSize);
        QCOMPARE(UpdateManager::hashDownloadedInstaller(restarted.installerPath()), check.manifest.sha512);
    }
    qInfo("restarts so far: %d ready, %d not ready", m_readyAfterKill, m_notReadyAfterKill);
}

void TestUpdateKills::bothOutcomesWereSeen()
{
    // The kills landed on both sides of the record's save, so both checks above really ran.
    QVERIFY(m_readyAfterKill > 0);
    QVERIFY(m_notReadyAfterKill > 0);
}

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--update-loop") == 0)
        return updateLoop(argc, argv);
    QApplication app(argc, argv);
    TestUpdateKills test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_updatekills.moc"
