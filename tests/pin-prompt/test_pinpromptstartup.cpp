// Start-up of the PIN prompt: the --stdio switch, the backend table, the one request frame,
// the event payloads, and the locked memory that holds a PIN on its way out.
#include "eventcapture.h"
#include "eventwriter.h"
#include "lockedsecretbuffer.h"
#include "promptstartup.h"

#include <QFile>
#include <QtTest>

#include "sanitizerbuild.h"

#include <cstring>
#include <unistd.h>

using namespace orvane::pinprompt;
using orvane::ipc::LockedSecretBuffer;

// Registering PromptBackend with the meta-type system is what lets QTest::addColumn<PromptBackend>
// and QTEST use it as a data column in choosesTheBackend.
Q_DECLARE_METATYPE(orvane::pinprompt::PromptBackend)

namespace {

// The smaps block of the mapping that starts at `address`.
QByteArray smapsEntry(const void *address)
{
    // If /proc/self/smaps cannot be opened the entry comes back empty, and the locked-buffer test
    // then fails with "the buffer is not a mapping of its own".
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return {};
    // A mapping's header line begins with its start address in lowercase hex with no 0x, then '-'.
    // For example, a buffer at 0x7f00aa000000 matches "7f00aa000000-". Only an address at the very
    // start of a mapping can match.
    const QByteArray start = QByteArray::number(quintptr(address), 16) + '-';
    QByteArray entry;
    bool inside = false;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        // A mapping starts with "start-end perms ..."; its fields read "Name: value".
        const QByteArray firstWord = line.left(line.indexOf(' '));
        // Header lines have an address range as their first word, with no trailing colon. Field
        // lines such as "Size:" or "VmFlags:" end in a colon, and a blank line has no first word,
        // so neither changes the state. Each new header re-decides `inside`, so collection stops
        // at the next mapping.
        if (!firstWord.isEmpty() && !firstWord.endsWith(':'))
            inside = firstWord.startsWith(start);
        if (inside)
            entry += line + '\n';
    }
    return entry;
}

// Returns the number after "name:", in the kB units smaps prints; for example, "Size:   4 kB"
// gives 4. Returns -1 when the field is absent. The ':' suffix keeps "Locked" from matching a
// longer field name.
qlonglong smapsField(const QByteArray &entry, const QByteArray &name)
{
    for (const QByteArray &line : entry.split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

}  // namespace

class TestPinPromptStartup : public QObject {
    Q_OBJECT

private slots:
    void choosesTheBackend_data()
    {
        QTest::addColumn<QByteArray>("variable");   // "<unset>" for no variable
        QTest::addColumn<bool>("stdio");
        QTest::addColumn<PromptBackend>("expected");
        // Together the rows show the rules: "native" and "win32" match in any case, anything else
        // (empty, padded, "qml" or no variable) falls back to Qml, and even a matching value gives
        // Native only when --stdio is present.
        QTest::newRow("NATIVE") << QByteArray("NATIVE") << true << PromptBackend::Native;
        QTest::newRow("native") << QByteArray("native") << true << PromptBackend::Native;
        QTest::newRow("win32") << QByteArray("win32") << true << PromptBackend::Native;
        QTest::newRow("Win32") << QByteArray("Win32") << true << PromptBackend::Native;
        QTest::newRow("qml") << QByteArray("qml") << true << PromptBackend::Qml;
        QTest::newRow("unset") << QByteArray("<unset>") << true << PromptBackend::Qml;
        QTest::newRow("empty") << QByteArray("") << true << PromptBackend::Qml;
        QTest::newRow("padded") << QByteArray(" native") << true << PromptBackend::Qml;
        QTest::newRow("native without --stdio") << QByteArray("native") << false << PromptBackend::Qml;
    }

    void choosesTheBackend()
    {
        QFETCH(QByteArray, variable);
        QFETCH(bool, stdio);
        // The "<unset>" marker becomes a null pointer, so chooseBackend sees a missing variable,
        // which is different from the "empty" row's empty string.
        const char *value = variable == "<unset>" ? nullptr : variable.constData();
        QTEST(chooseBackend(value, stdio), "expected");
    }

    void findsStdioAnywhere_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("expected");
        QTest::newRow("alone") << QStringList{"--stdio"} << true;
        QTest::newRow("after others") << QStringList{"-platform", "offscreen", "--stdio"} << true;
        QTest::newRow("none") << QStringList{} << false;
        QTest::newRow("near miss") << QStringList{"--stdio=1", "-stdio"} << false;
    }

    void findsStdioAnywhere()
    {
        QFETCH(QStringList, arguments);
        // The prepended "--stdio" lands in argv[0]. The "none" row must still give false, which
        // shows that hasStdioArgument skips the program name.
        arguments.prepend(QStringLiteral("--stdio"));  // the program name never counts
        std::vector<QByteArray> storage;
        std::vector<char *> argv;
        for (const QString &argument : arguments)
            storage.push_back(argument.toUtf8());
        // Pointers are taken only after storage has stopped growing, so no later push_back can
        // reallocate the vector under them.
        for (QByteArray &argument : storage)
            argv.push_back(argument.data());
        QTEST(hasStdioArgument(int(argv.size()), argv.data()), "expected");
    }

    void readsOneRequestFrame_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        // Only the first frame's body is returned; the second frame stays unread in the pipe.
        QTest::newRow("a frame") << frame("{\"id\":\"r\"}") + frame("second") << QByteArray("{\"id\":\"r\"}");
        QTest::newRow("no frame") << QByteArray() << QByteArray();
        // The zero-length, oversized, truncated-body and truncated-header rows all expect an empty
        // string, so an empty result is how readRequest reports every bad input.
        QTest::newRow("zero length") << QByteArray(4, '\0') << QByteArray();
        QTest::newRow("over 16 MiB") << QByteArray("\x01\x00\x00\x01", 4) << QByteArray();
        QTest::newRow("short body") << frame("{\"id\":\"r\"}").chopped(1) << QByteArray();
        QTest::newRow("short header") << QByteArray("\x05\x00", 2) << QByteArray();
    }

    void readsOneRequestFrame()
    {
        QFETCH(QByteArray, input);
        int pipeEnds[2];
        QCOMPARE(::pipe(pipeEnds), 0);
        // The whole input is written before reading, and closing the write end lets readRequest
        // hit end of file on a short input instead of blocking. The inputs are small enough to fit
        // in the pipe buffer.
        QCOMPARE(::write(pipeEnds[1], input.constData(), size_t(input.size())), ssize_t(input.size()));
        ::close(pipeEnds[1]);
        const std::string request = readRequest(pipeEnds[0]);
        ::close(pipeEnds[0]);
        QTEST(QByteArray::fromStdString(request), "expected");
    }

    void emptyPinIsSentAsCancel()
    {
        EventCapture events;
        QByteArray nothing;
        // With an empty PIN and Native style, only a cancel frame is written, and its payload
        // names the backend "win32"; no result frames follow.
        writePinResult(events.fd(), nothing, true, EventStyle::Native);
        QCOMPARE(events.bytes(), cancelFrame("{\"reason\":\"user_cancelled\",\"backend\":\"win32\"}"));
    }

    void pinSourceIsWipedAndSentOnce()
    {
        EventCapture events;
        QByteArray pin("4321");
        writePinResult(events.fd(), pin, false, EventStyle::Qml);
        // writePinResult empties the caller's array, so the PIN survives only in the written
        // frames. pinLength 4 is the byte count of "4321", which follows as its own frame.
        QVERIFY(pin.isEmpty());
        QCOMPARE(events.bytes(),
                 resultFrames("{\"pinEncoding\":\"raw-next\",\"pinLength\":4,\"highRiskRequested\":false,"
                              "\"pinFrameTag\":\"secret/pin\"}",
                              "4321"));
    }

    void lockedBufferHoldsThePinInLockedPagesAndZeroesThem()
    {
        LockedSecretBuffer buffer(4);
        // The buffer's mapping is expected to be exactly one page, even though only 4 bytes were
        // asked for.
        QVERIFY(buffer.assign("1234", 4));
        QVERIFY2(buffer.isLocked(), "mlock refused; RLIMIT_MEMLOCK too low for this test");
        const QByteArray entry = smapsEntry(buffer.data());
        QVERIFY2(!entry.isEmpty(), "the buffer is not a mapping of its own");
        // With 4096-byte pages pageKb is 4, matching the kB units smaps uses for both Size and
        // Locked.
        const qlonglong pageKb = qlonglong(::sysconf(_SC_PAGESIZE) / 1024);
        QCOMPARE(smapsField(entry, "Size"), pageKb);
#if defined(__SANITIZE_ADDRESS__) || ORVANE_HAS_ASAN
        // AddressSanitizer replaces mlock with a no-op, so the kernel never sees the pages locked.
        qInfo("AddressSanitizer ignores mlock: the Locked check is left out in this build");
#else
        QCOMPARE(smapsField(entry, "Locked"), pageKb);
#endif
        // "dd" in the VmFlags line is the kernel's mark for memory excluded from core dumps.
        QVERIFY2(entry.contains(" dd"), "the buffer is not left out of core dumps");
        QCOMPARE(buffer.view(), std::string_view("1234"));

        buffer.clear();
        QCOMPARE(buffer.size(), std::size_t(0));
        // After clear() the size is 0 but data() still points at capacity bytes. Every one of them
        // must be zero, which shows the PIN was overwritten and not merely forgotten.
        const QByteArray region(reinterpret_cast<const char *>(buffer.data()), int(buffer.capacity()));
        QCOMPARE(region, QByteArray(int(buffer.capacity()), '\0'));
    }
};

// No application object is created; none of these tests opens a window or needs an event loop.
QTEST_APPLESS_MAIN(TestPinPromptStartup)
#include "test_pinpromptstartup.moc"
