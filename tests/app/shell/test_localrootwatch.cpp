// The folder reconcile schedule: quiet period, one run at a time with one more remembered,
// the workspace gate, a root that changes during a run, and watches that cannot be added.
#include "shell/localrootwatch.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <unistd.h>

namespace {

// A reconcile stand-in: counts its runs, can be held until released, and reports the root
// and the folders it was told to.
struct FakeReconcile
{
    // The runner is called off the test thread while the test reads these, hence the atomics; with
    // hold set, each run blocks until one release() is made.
    std::atomic<int> runs{0};
    std::atomic<bool> hold{false};
    QSemaphore release;
    QString root;
    QStringList folders;

    // Each run reports ok, the configured root, an empty imported list, and folders as
    // watchDirectories; the tests below show the watch adopting those folders.
    LocalRootWatch::Runner runner()
    {
        return [this] {
            ++runs;
            if (hold)
                release.acquire();
            return QJsonObject{{QStringLiteral("ok"), true},
                               {QStringLiteral("root"), root},
                               {QStringLiteral("summary"), QJsonObject{{QStringLiteral("imported"), QJsonArray()}}},
                               {QStringLiteral("watchDirectories"), QJsonArray::fromStringList(folders)}};
        };
    }
};

}  // namespace

class TestLocalRootWatch : public QObject
{
    Q_OBJECT

private slots:
    void burstOfChangesGivesOneRunAfterTheQuietPeriod();
    void changesDuringARunGiveExactlyOneMore();
    void nothingRunsWhileTheWorkspaceIsHidden();
    void folderChangesOnDiskTriggerARun();
    void rootChangedDuringTheRunIsWatchedAndScannedAgain();
    void unwatchableFolderIsReported();
};

// Five changes 40 ms apart never leave 150 ms of quiet, so the only run comes about 150 ms after
// the last change; the 600000 ms period keeps the periodic timer out of this test.
void TestLocalRootWatch::burstOfChangesGivesOneRunAfterTheQuietPeriod()
{
    QTemporaryDir root;
    FakeReconcile fake;
    fake.root = root.path();
    LocalRootWatch watch(fake.runner(), [&] { return root.path(); }, [] { return true; });
    watch.setIntervals(150, 600000);
    QSignalSpy reconciled(&watch, &LocalRootWatch::reconciled);

    watch.start();
    for (int i = 0; i < 5; ++i) {
        QTest::qWait(40);
        watch.requestReconcile();
    }
    QCOMPARE(fake.runs.load(), 0);   // the quiet period restarts with every change
    QVERIFY(reconciled.wait(2000));
    // The extra 400 ms shows that no second run follows the first.
    QTest::qWait(400);
    QCOMPARE(fake.runs.load(), 1);
    QCOMPARE(reconciled.size(), 1);
}

// With a 30 ms quiet period and the first run held, four requests 80 ms apart each finish their
// quiet period during that run, yet they fold into a single follow-up: runs go from 1 to 2 and
// then stop.
void TestLocalRootWatch::changesDuringARunGiveExactlyOneMore()
{
    QTemporaryDir root;
    FakeReconcile fake;
    fake.root = root.path();
    fake.hold = true;
    LocalRootWatch watch(fake.runner(), [&] { return root.path(); }, [] { return true; });
    watch.setIntervals(30, 600000);
    QSignalSpy reconciled(&watch, &LocalRootWatch::reconciled);

    watch.start();
    QTRY_COMPARE(fake.runs.load(), 1);
    for (int i = 0; i < 4; ++i) {
        watch.requestReconcile();
        QTest::qWait(80);   // each quiet period ends while the first run still holds
    }
    QVERIFY(watch.isRunning());
    fake.release.release();
    QTRY_COMPARE(fake.runs.load(), 2);
    // The follow-up run holds as well, so it needs its own release.
    fake.release.release();
    QTRY_COMPARE(reconciled.size(), 2);
    QTest::qWait(200);
    QCOMPARE(fake.runs.load(), 2);
    QVERIFY(!watch.isRunning());
}

// With a 20 ms quiet period and a 50 ms period, the gate returning false blocks both the request
// and the periodic ticks; 300 ms covers about six ticks, all without a run.
void TestLocalRootWatch::nothingRunsWhileTheWorkspaceIsHidden()
{
    QTemporaryDir root;
    FakeReconcile fake;
    fake.root = root.path();
    bool active = false;
    LocalRootWatch watch(fake.runner(), [&] { return root.path(); }, [&] { return active; });
    watch.setIntervals(20, 50);
    watch.start();
    watch.requestReconcile();
    QTest::qWait(300);
    QCOMPARE(fake.runs.load(), 0);
    active = true;   // the period timer picks it up once the workspace shows
    QTRY_VERIFY(fake.runs.load() >= 1);
}

// start triggers the first run, which reports the root and the subfolder, and both are then
// watched; writing a file in the subfolder must trigger run two.
void TestLocalRootWatch::folderChangesOnDiskTriggerARun()
{
    QTemporaryDir root;
    const QString sub = root.filePath(QStringLiteral("Sutartys"));
    QVERIFY(QDir().mkpath(sub));
    FakeReconcile fake;
    fake.root = root.path();
    fake.folders = {root.path(), sub};
    LocalRootWatch watch(fake.runner(), [&] { return root.path(); }, [] { return true; });
    watch.setIntervals(50, 600000);
    QSignalSpy reconciled(&watch, &LocalRootWatch::reconciled);
    watch.start();
    QVERIFY(reconciled.wait(2000));
    QCOMPARE(watch.watchedFolders().size(), 2);   // the root and the folder the run reported

    QFile file(sub + QStringLiteral("/naujas.pdf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("%PDF-1.4\n");
    file.close();
    QVERIFY(reconciled.wait(2000));
    QCOMPARE(fake.runs.load(), 2);
    QCOMPARE(watch.health().value(QLatin1String("watchedFolders")).toInt(), 2);
    QVERIFY(!watch.health().value(QLatin1String("lastReconcileAt")).toString().isEmpty());
}

// The root getter already returns the new root while the first run reports the old one; that
// mismatch causes a second run, after which only the new root is watched.
void TestLocalRootWatch::rootChangedDuringTheRunIsWatchedAndScannedAgain()
{
    QTemporaryDir oldRoot;
    QTemporaryDir newRoot;
    // The first run scanned the old root; the user chose the new one meanwhile.
    std::atomic<int> runs{0};
    auto runner = [&] {
        const QString scanned = runs++ == 0 ? oldRoot.path() : newRoot.path();
        return QJsonObject{{QStringLiteral("ok"), true},
                           {QStringLiteral("root"), scanned},
                           {QStringLiteral("summary"), QJsonObject()},
                           {QStringLiteral("watchDirectories"), QJsonArray{scanned}}};
    };
    LocalRootWatch watch(runner, [&] { return newRoot.path(); }, [] { return true; });
    watch.setIntervals(20, 600000);
    QSignalSpy reconciled(&watch, &LocalRootWatch::reconciled);
    watch.start();
    QTRY_COMPARE(reconciled.size(), 2);
    QTest::qWait(100);
    QCOMPARE(runs.load(), 2);
    QCOMPARE(watch.watchedFolders(), QStringList{newRoot.path()});
}

// A folder with no permissions cannot be watched, so health must count one watched folder and one
// failure, with the failure naming that folder.
void TestLocalRootWatch::unwatchableFolderIsReported()
{
    QTemporaryDir root;
    const QString locked = root.filePath(QStringLiteral("uzrakinta"));
    QVERIFY(QDir().mkpath(locked));
    QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));
    // Skips when the folder stays readable anyway, as it does for root.
    if (::access(locked.toLocal8Bit().constData(), R_OK) == 0)
        QSKIP("this user reads any folder; the run without the file-read override covers this case");
    FakeReconcile fake;
    fake.root = root.path();
    fake.folders = {root.path(), locked};
    LocalRootWatch watch(fake.runner(), [&] { return root.path(); }, [] { return true; });
    watch.setIntervals(20, 600000);
    QSignalSpy reconciled(&watch, &LocalRootWatch::reconciled);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot be watched")));
    watch.start();
    QVERIFY(reconciled.wait(2000));
    const QJsonObject health = watch.health();
    QCOMPARE(health.value(QLatin1String("watchedFolders")).toInt(), 1);
    QCOMPARE(health.value(QLatin1String("failedWatchCount")).toInt(), 1);
    QCOMPARE(health.value(QLatin1String("failedWatches")).toArray().first().toString(), locked);
    // Restores the permissions so that QTemporaryDir can delete the folder.
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QTEST_GUILESS_MAIN(TestLocalRootWatch)
#include "test_localrootwatch.moc"
