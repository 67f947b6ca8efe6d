// Counting, clearing and opening the stored-PIN folder, with the native host's own files
// (the install nonce, attempt counters) left alone, and the count in the runtime status.
#include "base/desktopactions.h"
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

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QString pinFolder()
{
    return qEnvironmentVariable("LOCALAPPDATA") + QStringLiteral("/Orvane/HighRisk");
}

// A file outside the folder that links in the folder point at; it must survive every clear.
QString linkTarget()
{
    return qEnvironmentVariable("LOCALAPPDATA") + QStringLiteral("/outside.dpapi");
}

// A name ending in "/" makes a folder, "@" a symbolic link to linkTarget(), "|" a FIFO and "="
// a Unix socket (the marker is not part of the name); anything else a regular file.
void makeFiles(const QStringList &names)
{
    // Create the folder first so that every entry below can be made directly inside it, even when
    // the list is empty.
    QDir().mkpath(pinFolder());
    for (const QString &name : names) {
        // The last character is the kind marker for folders, links, FIFOs and sockets, so it is
        // cut off here; plain files are written further down under their full name instead.
        const QString path = pinFolder() + QLatin1Char('/') + name.chopped(1);
        // mkfifo and sun_path take the path in the local 8-bit encoding, not as a QString.
        const QByteArray native = QFile::encodeName(path);
        if (name.endsWith(QLatin1Char('/'))) {
            QDir().mkpath(path);
        } else if (name.endsWith(QLatin1Char('@'))) {
            // The target is written before the link is made, so the link is never dangling and
            // countAndClear can check that the file is still there after a clear.
            QFile target(linkTarget());
            QVERIFY(target.open(QIODevice::WriteOnly));
            target.write("not a PIN of ours");
            QVERIFY(QFile::link(linkTarget(), path));
        } else if (name.endsWith(QLatin1Char('|'))) {
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        } else if (name.endsWith(QLatin1Char('='))) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // qstrncpy copies at most sizeof sun_path bytes, including the terminating NUL.
            qstrncpy(address.sun_path, native.constData(), sizeof address.sun_path);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            QVERIFY(fd >= 0);
            // A successful bind leaves a socket file in the folder, and closing the descriptor
            // does not remove it, so the entry outlives this function.
            const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            ::close(fd);
            QCOMPARE(bound, 0);
        }
        // Entries with a marker were made by the branches above; only plain names fall through to
        // be created with the content "blob".
        if (QStringLiteral("/@|=").contains(name.back()))
            continue;
        QFile file(pinFolder() + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("blob");
    }
}

QStringList folderEntries()
{
    // Hidden and System are needed so that dot files, FIFOs and sockets show up too; sorting keeps
    // the comparison independent of directory order.
    QStringList entries = QDir(pinFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    entries.sort();
    return entries;
}

// chattr +i makes one file undeletable even for root, where the file system allows it.
bool setImmutable(const QString &path, bool on)
{
    // QProcess::execute gives the tool's exit code, or a negative value if it cannot start, so
    // anything but 0 counts as failure.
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
    // init runs before each test function and each data row, so every case starts with no folder
    // at all.
    QDir(pinFolder()).removeRecursively();
}

void TestRuntimeBridge::folderFollowsLocalAppData()
{
    RuntimeBridge bridge;
    QCOMPARE(bridge.storedPinDirectory(), pinFolder());
    const QByteArray saved = qgetenv("LOCALAPPDATA");
    // The guard puts the variable back even when a QCOMPARE below returns early.
    auto restore = qScopeGuard([&] { qputenv("LOCALAPPDATA", saved); });
    // A value of only spaces makes the bridge use the platform's app-local data folder, just as if
    // the variable were unset.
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

    // Only a.dpapi and B.DPAPI count: the extension is matched in any case, the host's two files
    // and notes.txt are skipped, and a folder with a PIN-like name is neither counted nor removed.
    QTest::newRow("mixed folder")
        << QStringList{"a.dpapi", "B.DPAPI", "install-nonce.dpapi", "tok.attempts.dpapi", "notes.txt", "dir.dpapi/"}
        << 2 << QStringList{"dir.dpapi", "install-nonce.dpapi", "notes.txt", "tok.attempts.dpapi"}
        << "Išsaugoti PIN pašalinti: 2." << 1;
    // The host's own names are recognised in any letter case, so nothing here counts and the clear
    // emits no state change.
    QTest::newRow("the host's files in other letter case")
        << QStringList{"INSTALL-NONCE.DPAPI", "x.Attempts.Dpapi"} << 0
        << QStringList{"INSTALL-NONCE.DPAPI", "x.Attempts.Dpapi"} << "Išsaugotų PIN nėra." << 0;
    QTest::newRow("empty folder") << QStringList() << 0 << QStringList() << "Išsaugotų PIN nėra." << 0;
    // Only the regular file counts; the link, the FIFO and the socket are left in place even
    // though their names end in .dpapi.
    QTest::newRow("a link, a FIFO and a socket with PIN names")
        << QStringList{"real.dpapi", "link.dpapi@", "pipe.dpapi|", "sock.dpapi="} << 1
        << QStringList{"link.dpapi", "pipe.dpapi", "sock.dpapi"} << "Išsaugoti PIN pašalinti: 1." << 1;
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
    // The spies are attached after the count is read, so they see only what clearStoredPins emits.
    QSignalSpy countChanged(&bridge, &RuntimeBridge::savedPinStateChanged);
    QSignalSpy messageChanged(&bridge, &RuntimeBridge::lastMessageChanged);
    bridge.clearStoredPins();
    QCOMPARE(folderEntries(), left);
    QCOMPARE(bridge.savedPinCount(), 0);
    QCOMPARE(bridge.lastMessage(), message);
    QCOMPARE(countChanged.count(), countSignals);
    QCOMPARE(messageChanged.count(), 1);
    // For rows that deleted something the message changes a second time, to the same text the
    // empty rows already showed, so those rows get no new emission.
    bridge.clearStoredPins();   // the same text again is no change
    QCOMPARE(messageChanged.count(), count > 0 ? 2 : 1);
    // Deleting through the link would remove the file outside the folder, so the link row also
    // checks that the target survives.
    if (files.contains(QStringLiteral("link.dpapi@")))
        QVERIFY2(QFile::exists(linkTarget()), "the link's target was deleted");
}

void TestRuntimeBridge::failedDeletionIsReported()
{
    makeFiles({"kept.dpapi", "gone.dpapi"});
    const QString kept = pinFolder() + QStringLiteral("/kept.dpapi");
    // An immutable kept.dpapi makes its removal fail while gone.dpapi is still removed, which
    // gives a partial failure.
    if (!setImmutable(kept, true))
        QSKIP("chattr +i is not available on this file system; no way to make a deletion fail");
    // The flag must be lifted again, or the next init could not remove the folder.
    auto release = qScopeGuard([&] { setImmutable(kept, false); });

    RuntimeBridge bridge;
    bridge.clearStoredPins();
    QCOMPARE(bridge.lastMessage(), QStringLiteral("Dalies išsaugotų PIN nepavyko pašalinti."));
    QCOMPARE(folderEntries(), QStringList{"kept.dpapi"});
    // The recount after the failed clear still finds the file that could not be removed.
    QCOMPARE(bridge.savedPinCount(), 1);
}

void TestRuntimeBridge::clearWithoutFolder()
{
    RuntimeBridge bridge;
    QSignalSpy countChanged(&bridge, &RuntimeBridge::savedPinStateChanged);
    // With no folder at all the clear still reports that there are no PINs and emits the state
    // signal once, and it must not create the folder.
    bridge.clearStoredPins();
    QCOMPARE(bridge.lastMessage(), QStringLiteral("Išsaugotų PIN nėra."));
    QCOMPARE(countChanged.count(), 1);
    QVERIFY(!QDir(pinFolder()).exists());
}

void TestRuntimeBridge::openCreatesTheFolder()
{
    QList<QUrl> opened;
    // The stub records each URL and reports success, so nothing is launched on the desktop.
    DesktopActions::setUrlOpener([&opened](const QUrl &url) {
        opened << url;
        return true;
    });
    // An empty opener is put back so that later tests do not go through this lambda, which refers
    // to a local variable.
    auto reset = qScopeGuard([] { DesktopActions::setUrlOpener({}); });
    RuntimeBridge bridge;
    bridge.openStoredPinFolder();
    // init removed the folder, so it must be created by openStoredPinFolder before the folder URL
    // is handed to the opener.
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
    // Clearing the cache first makes runtimeInfo build a fresh status from the three files just
    // made, not reuse one from an earlier test.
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
