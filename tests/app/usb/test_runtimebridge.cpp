// Counting, clearing and opening the stored-PIN folder, with the native host's own files
// (the install nonce, attempt counters) left alone, and the count in the runtime status.
#include "bridge/desktopactions.h"
#include "bridge/desktopbridge.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "usb/runtimebridge.h"
#include "usb/runtimestatus.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

namespace {

QString pinFolder()
{
    return qEnvironmentVariable("LOCALAPPDATA") + QStringLiteral("/Orvane/HighRisk");
}

void makeFiles(const QStringList &names)
{
    QDir().mkpath(pinFolder());
    for (const QString &name : names) {
        if (name.endsWith(QLatin1Char('/'))) {
            QDir().mkpath(pinFolder() + QLatin1Char('/') + name);
            continue;
        }
        QFile file(pinFolder() + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("blob");
    }
}

QStringList folderEntries()
{
    QStringList entries = QDir(pinFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    entries.sort();
    return entries;
}

// chattr +i makes one file undeletable even for root, where the file system allows it.
bool setImmutable(const QString &path, bool on)
{
    return QProcess::execute(QStringLiteral("chattr"), {on ? QStringLiteral("+i") : QStringLiteral("-i"), path}) == 0;
}

}  // namespace

class TestRuntimeBridge : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void folderFollowsLocalAppData();
    void countAndClear_data();
    void countAndClear();
    void failedDeletionIsReported();
    void clearWithoutFolder();
    void openCreatesTheFolder();
    void statusCarriesTheCount();
};

void TestRuntimeBridge::init()
{
    QDir(pinFolder()).removeRecursively();
}

void TestRuntimeBridge::folderFollowsLocalAppData()
{
    RuntimeBridge bridge;
    QCOMPARE(bridge.storedPinDirectory(), pinFolder());
    const QByteArray saved = qgetenv("LOCALAPPDATA");
    auto restore = qScopeGuard([&] { qputenv("LOCALAPPDATA", saved); });
    qputenv("LOCALAPPDATA", "  ");
    QCOMPARE(RuntimeBridge().storedPinDirectory(),
             QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/Orvane/HighRisk"));
}

void TestRuntimeBridge::countAndClear_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("countSignals");   // while clearing

    QTest::newRow("mixed folder")
        << QStringList{"a.dpapi", "B.DPAPI", "install-nonce.dpapi", "tok.attempts.dpapi", "notes.txt", "dir.dpapi/"}
        << 2 << QStringList{"dir.dpapi", "install-nonce.dpapi", "notes.txt", "tok.attempts.dpapi"}
        << "Išsaugoti PIN pašalinti: 2." << 1;
    QTest::newRow("the host's files in other letter case")
        << QStringList{"INSTALL-NONCE.DPAPI", "x.Attempts.Dpapi"} << 0
        << QStringList{"INSTALL-NONCE.DPAPI", "x.Attempts.Dpapi"} << "Išsaugotų PIN nėra." << 0;
    QTest::newRow("empty folder") << QStringList() << 0 << QStringList() << "Išsaugotų PIN nėra." << 0;
}

void TestRuntimeBridge::countAndClear()
{
    QFETCH(QStringList, files);
    QFETCH(int, count);
    QFETCH(QStringList, left);
    QFETCH(QString, message);
    QFETCH(int, countSignals);
    makeFiles(files);

    RuntimeBridge bridge;
    QCOMPARE(bridge.savedPinCount(), count);
    QCOMPARE(bridge.storedPinAvailable(), count > 0);
    QSignalSpy countChanged(&bridge, &RuntimeBridge::savedPinStateChanged);
    QSignalSpy messageChanged(&bridge, &RuntimeBridge::lastMessageChanged);
    bridge.clearStoredPins();
    QCOMPARE(folderEntries(), left);
    QCOMPARE(bridge.savedPinCount(), 0);
    QCOMPARE(bridge.lastMessage(), message);
    QCOMPARE(countChanged.count(), countSignals);
    QCOMPARE(messageChanged.count(), 1);
    bridge.clearStoredPins();   // the same text again is no change
    QCOMPARE(messageChanged.count(), count > 0 ? 2 : 1);
}

void TestRuntimeBridge::failedDeletionIsReported()
{
    makeFiles({"kept.dpapi", "gone.dpapi"});
    const QString kept = pinFolder() + QStringLiteral("/kept.dpapi");
    if (!setImmutable(kept, true))
        QSKIP("chattr +i is not available on this file system; no way to make a deletion fail");
    auto release = qScopeGuard([&] { setImmutable(kept, false); });

    RuntimeBridge bridge;
    bridge.clearStoredPins();
    QCOMPARE(bridge.lastMessage(), QStringLiteral("Dalies išsaugotų PIN nepavyko pašalinti."));
    QCOMPARE(folderEntries(), QStringList{"kept.dpapi"});
    QCOMPARE(bridge.savedPinCount(), 1);
}

void TestRuntimeBridge::clearWithoutFolder()
{
    RuntimeBridge bridge;
    QSignalSpy countChanged(&bridge, &RuntimeBridge::savedPinStateChanged);
    bridge.clearStoredPins();
    QCOMPARE(bridge.lastMessage(), QStringLiteral("Išsaugotų PIN nėra."));
    QCOMPARE(countChanged.count(), 1);
    QVERIFY(!QDir(pinFolder()).exists());
}

void TestRuntimeBridge::openCreatesTheFolder()
{
    QList<QUrl> opened;
    DesktopActions::setUrlOpener([&opened](const QUrl &url) {
        opened << url;
        return true;
    });
    auto reset = qScopeGuard([] { DesktopActions::setUrlOpener({}); });
    RuntimeBridge bridge;
    bridge.openStoredPinFolder();
    QVERIFY(QDir(pinFolder()).exists());
    QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(pinFolder())});
}

void TestRuntimeBridge::statusCarriesTheCount()
{
    makeFiles({"one.dpapi", "two.dpapi", "three.dpapi"});
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
    AppState state;
    SignUrlPolicy policy{QString()};
    RuntimeBridge runtime;
    DesktopBridge bridge(&state, &runtime, &policy);
    RuntimeStatus::clearCacheForTesting();
    QJsonObject info = bridge.runtimeInfo();
    QCOMPARE(info.value(QLatin1String("savedPinCount")).toInt(), 3);
    QCOMPARE(info.value(QLatin1String("storedPinAvailable")).toBool(), true);

    // Within a second the cached object answers; after that the new count shows.
    runtime.clearStoredPins();
    QCOMPARE(bridge.runtimeInfo().value(QLatin1String("savedPinCount")).toInt(), 3);
    RuntimeStatus::clearCacheForTesting();
    info = bridge.runtimeInfo();
    QCOMPARE(info.value(QLatin1String("savedPinCount")).toInt(), 0);
    QCOMPARE(info.value(QLatin1String("storedPinAvailable")).toBool(), false);
}

QTEST_GUILESS_MAIN(TestRuntimeBridge)
#include "test_runtimebridge.moc"
