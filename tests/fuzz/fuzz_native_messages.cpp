// Fuzz harness for the native-messaging frames the USB/eID helpers send: the input is cut into
// reads at places taken from its first bytes and fed to the frame buffer, which must hand out
// exactly the frames a straight reading finds, never a byte past its header's length, and stop
// at a header over the limit. Built as a libFuzzer target (ORVANE_LIBFUZZER) and as a
// deterministic mutation run for the normal suite.
#include "usb/nativemessagebuffer.h"

#include <QByteArray>
#include <QList>
#include <QtEndian>

#include <cstdio>
#include <cstdlib>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

struct Reading
{
    QList<QByteArray> frames;
    bool badLength = false;
    quint32 badValue = 0;
};

// What a plain sequential parse of the whole input gives.
Reading straightReading(const QByteArray &bytes)
{
    Reading reading;
    qsizetype at = 0;
    while (bytes.size() - at >= 4) {
        const quint32 length = qFromLittleEndian<quint32>(bytes.constData() + at);
        if (length > NativeMessageBuffer::kMaxFrameLength) {
            reading.badLength = true;
            reading.badValue = length;
            break;
        }
        if (bytes.size() - at - 4 < qsizetype(length))
            break;
        reading.frames.append(bytes.mid(at + 4, qsizetype(length)));
        at += 4 + qsizetype(length);
    }
    return reading;
}

void checkOne(const QByteArray &input)
{
    if (input.isEmpty())
        return;
    // The first byte picks how the rest is cut into reads of 1 … 16 bytes (0 means one read).
    const int step = input.at(0) & 0x0f;
    const QByteArray bytes = input.mid(1);

    NativeMessageBuffer buffer;
    Reading reading;
    qsizetype fed = 0;
    while (fed < bytes.size() && !reading.badLength) {
        const qsizetype piece = step == 0 ? bytes.size() : qMin<qsizetype>(step, bytes.size() - fed);
        buffer.append(bytes.mid(fed, piece));
        fed += piece;
        for (;;) {
            QByteArray body;
            quint32 badLength = 0;
            const NativeMessageBuffer::Take take = buffer.take(&body, &badLength);
            if (take == NativeMessageBuffer::Take::Incomplete)
                break;
            if (take == NativeMessageBuffer::Take::BadLength) {
                reading.badLength = true;
                reading.badValue = badLength;
                break;
            }
            require(body.size() <= qsizetype(NativeMessageBuffer::kMaxFrameLength));
            reading.frames.append(body);
        }
    }
    const Reading expected = straightReading(bytes);
    require(reading.frames == expected.frames);
    require(reading.badLength == expected.badLength && reading.badValue == expected.badValue);
    if (reading.badLength)
        require(NativeMessageBuffer::badLengthMessage(reading.badValue).endsWith(QString::number(reading.badValue)));
    // Framing a body and reading it back gives the body.
    if (bytes.size() <= 4096) {
        NativeMessageBuffer echo;
        echo.append(NativeMessageBuffer::frame(bytes));
        QByteArray body;
        require(echo.take(&body) == NativeMessageBuffer::Take::Frame && body == bytes && echo.pendingBytes() == 0);
    }
}

}  // namespace

#ifdef ORVANE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkOne(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
#else
#include "mutationrun.h"

int main()
{
    const QList<QByteArray> seeds{
        QByteArray("\x03") + NativeMessageBuffer::frame("{\"component\":\"host\"}") + NativeMessageBuffer::frame("{}"),
        QByteArray("\x00") + NativeMessageBuffer::frame("{\"signature\":\"AAEC\"}"),
        QByteArray("\x01\x01\x00\x00\x04{}", 7),
        QByteArray("\x07\x00\x00\x00\x04", 5),
        QByteArray("\x02\x00\x00\x00\x00\x02\x00\x00\x00[]", 11)};
    const QList<QByteArray> tokens{QByteArray("\x00\x00\x00\x00", 4), QByteArray("\x02\x00\x00\x00", 4),
                                   QByteArray("\xff\xff\xff\xff", 4), QByteArray("\x00\x00\x00\x04", 4),
                                   QByteArray("\x01\x00\x00\x04", 4), "{}", "{\"error\":{}}"};
    // A fixed seed: the same inputs every run.
    runMutations(seeds, tokens, MutationPlan{20261213, 20000, 6, 8}, checkOne);
    std::puts("20000 mutated frame streams: every rule held");
    return 0;
}
#endif
