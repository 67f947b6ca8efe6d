// Frames on the helpers' standard streams: which lengths the reader accepts, and that the
// writers put out exactly header plus body.
#include "envelope.h"
#include "frame.h"

#include <QTemporaryFile>
#include <QtTest>

#include <string_view>
#include <unistd.h>

using namespace orvane::ipc;

#include "frametesting.h"

namespace {

// The 4 header bytes that encodeFrameHeader gives for a length.
QByteArray header(quint32 length)
{
    unsigned char bytes[4];
    encodeFrameHeader(length, bytes);
    return QByteArray(reinterpret_cast<const char *>(bytes), 4);
}

// A non-owning view; it stays valid only while the QByteArray it points into is alive and
// unchanged.
std::string_view view(const QByteArray &bytes)
{
    return std::string_view(bytes.constData(), std::size_t(bytes.size()));
}

using frametest::contentsOf;
using frametest::descriptorHolding;

}  // namespace

class TestHelperFrame : public QObject {
    Q_OBJECT

private slots:
    // Only lengths from 1 to 0x1000000 are accepted. Length 0 is refused even with bytes after it,
    // and 0x1000001 is refused though the whole body is present. A short body, a short header and
    // empty input are also refused.
    void readerAcceptsOnlyBoundedLengths_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("bodySize");

        QTest::newRow("length 0") << header(0) + QByteArray("xyz") << false << 0;
        QTest::newRow("length 1") << header(1) + QByteArray("{") << true << 1;
        QTest::newRow("length 16777216") << header(0x1000000) + QByteArray(0x1000000, 'a') << true << 0x1000000;
        QTest::newRow("length 16777217") << header(0x1000001) + QByteArray(0x1000001, 'a') << false << 0;
        QTest::newRow("length 0xFFFFFFFF") << header(0xFFFFFFFFu) + QByteArray(16, 'a') << false << 0;
        QTest::newRow("short body") << header(10) + QByteArray("12345") << false << 0;
        QTest::newRow("short header") << QByteArray("\x05\x00", 2) << false << 0;
        QTest::newRow("empty input") << QByteArray() << false << 0;
        // The "tail" after the frame is left unread; only the declared 0x0102 bytes form the body.
        QTest::newRow("little-endian length") << header(0x0102) + QByteArray(0x0102, 'b') + QByteArray("tail") << true << 0x0102;
    }

    void readerAcceptsOnlyBoundedLengths()
    {
        QFETCH(QByteArray, stream);
        QFETCH(bool, accepted);
        QFETCH(int, bodySize);

        // Each stream is read twice, from memory and from a file descriptor, and both reads must
        // agree on acceptance and size.
        FrameBufferReader reader(view(stream));
        const std::optional<std::string> body = reader.next();
        QCOMPARE(body.has_value(), accepted);
        if (accepted) {
            QCOMPARE(int(body->size()), bodySize);
            QCOMPARE(QByteArray::fromStdString(*body), stream.mid(4, bodySize));
        }

        QTemporaryFile file;
        const int fd = descriptorHolding(file, stream);
        QVERIFY(fd >= 0);
        const std::optional<std::string> fromFd = readFrameFromFd(fd);
        ::close(fd);
        QCOMPARE(fromFd.has_value(), accepted);
        if (accepted)
            QCOMPARE(fromFd->size(), body->size());
    }

    // The trailing header of length 0 ends reading with no value, as in the "length 0" row.
    void readerTakesConsecutiveFrames()
    {
        const QByteArray stream = header(2) + "ab" + header(3) + "cde" + header(0);
        FrameBufferReader reader(view(stream));
        QCOMPARE(reader.next().value_or("-"), std::string("ab"));
        QCOMPARE(reader.next().value_or("-"), std::string("cde"));
        QVERIFY(!reader.next().has_value());
    }

    // Even an empty body gets its 4-byte header. The 70000-byte body is longer than a 16-bit
    // length can hold.
    void writersEmitHeaderAndBody_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("json") << QByteArray("{\"a\":1}");
        QTest::newRow("binary") << QByteArray("\x00\xff\r\n\x1a", 5);
        QTest::newRow("70000 bytes") << QByteArray(70000, 'z');
    }

    // encodeFrame, writeFrameToFd and writeFrameToFile must each produce exactly header plus body.
    void writersEmitHeaderAndBody()
    {
        QFETCH(QByteArray, body);
        const QByteArray expected = header(quint32(body.size())) + body;
        QCOMPARE(QByteArray::fromStdString(encodeFrame(view(body))), expected);

        QTemporaryFile fdFile;
        const int fd = descriptorHolding(fdFile, QByteArray());
        QVERIFY(writeFrameToFd(fd, view(body)));
        QCOMPARE(contentsOf(fd), expected);
        ::close(fd);

        QTemporaryFile streamFile;
        const int streamFd = descriptorHolding(streamFile, QByteArray());
        FILE *stream = ::fdopen(streamFd, "w+b");
        QVERIFY(stream);
        QVERIFY(writeFrameToFile(stream, view(body)));
        QCOMPARE(contentsOf(streamFd), expected);   // flushed without fclose
        std::fclose(stream);
    }

    void writerRefusesBodiesBeyondFourGigabytes()
    {
        // Only the length is looked at before refusing: the bytes are never read.
        static const char anchor = 0;
        // A view claiming 0x100000000 bytes over one char, one more than a 32-bit length can hold.
        // It is safe only because the writers check the length first.
        const std::string_view oversized(&anchor, std::size_t(0x100000000ull));
        QTemporaryFile file;
        const int fd = descriptorHolding(file, QByteArray());
        QVERIFY(!writeFrameToFd(fd, oversized));
        QVERIFY(contentsOf(fd).isEmpty());

        // With an oversized secret only the envelope frame goes out.
        IpcEnvelope event;
        event.id = "pin-prompt-result";
        // This still returns true, yet only the envelope frame is written.
        QVERIFY(writeEventWithSecretToFd(fd, event, oversized));
        const QByteArray all = contentsOf(fd);
        ::close(fd);
        QCOMPARE(all, QByteArray::fromStdString(encodeFrame(writeEnvelope(event))));
    }

    // The envelope goes out as one frame and the raw secret as the next. consumed() equal to the
    // file size shows nothing else was written.
    void eventWithSecretIsTwoFrames()
    {
        IpcEnvelope event;
        event.kind = "event";
        event.id = "pin-prompt-result";
        event.type = "secret/pin";
        event.source = "prompt";
        event.payload = "{\"pinEncoding\":\"raw-next\",\"pinLength\":4}";
        QTemporaryFile file;
        const int fd = descriptorHolding(file, QByteArray());
        QVERIFY(writeEventWithSecretToFd(fd, event, "1234"));
        const QByteArray all = contentsOf(fd);
        ::close(fd);

        FrameBufferReader reader(view(all));
        const std::optional<std::string> first = reader.next();
        const std::optional<std::string> second = reader.next();
        QVERIFY(first && second);
        QCOMPARE(*first, writeEnvelope(event));
        QCOMPARE(*second, std::string("1234"));
        QCOMPARE(reader.consumed(), std::size_t(all.size()));
    }
};

QTEST_APPLESS_MAIN(TestHelperFrame)
#include "test_helperframe.moc"
