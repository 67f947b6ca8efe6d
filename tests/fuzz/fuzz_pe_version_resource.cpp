// The installer's version-resource reader under libFuzzer: any bytes give either a product name
// and version within their bounds, or "not found" with a problem text; the reader never reads
// more than its budget however the headers point, and reads the same bytes the same way twice.
// Without libFuzzer (the normal suite) the same checks run over a fixed set of mutated images.
#include "update/peversionresource.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

int g_found = 0;

[[noreturn]] void fail(const char *what, const QByteArray &input)
{
    std::fprintf(stderr, "%s for %d bytes: %s\n", what, int(input.size()), input.toHex().left(400).constData());
    std::abort();
}

// A read-only view of the input that counts what the reader takes.
class CountingBuffer : public QBuffer
{
public:
    explicit CountingBuffer(const QByteArray &bytes) : m_bytes(bytes) { setBuffer(&m_bytes); }
    qint64 bytesRead() const { return m_read; }

protected:
    qint64 readData(char *data, qint64 size) override
    {
        const qint64 n = QBuffer::readData(data, size);
        if (n > 0)
            m_read += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_read = 0;
};

PeVersionResource readOnce(const QByteArray &input, qint64 *bytesRead)
{
    CountingBuffer buffer(input);
    if (!buffer.open(QIODevice::ReadOnly))
        fail("buffer did not open", input);
    const PeVersionResource resource = PeVersionResource::read(&buffer);
    *bytesRead = buffer.bytesRead();
    return resource;
}

void checkOne(const QByteArray &input)
{
    qint64 bytesRead = 0;
    const PeVersionResource first = readOnce(input, &bytesRead);
    if (bytesRead > PeVersionResource::kMaxBytesRead)
        fail("read past its budget", input);
    if (first.found()) {
        ++g_found;
        if (first.productName().size() > 256 || first.productVersion().size() > 256)
            fail("gave a value longer than its bound", input);
    } else if (first.problem().isEmpty() || !first.productName().isEmpty() || !first.productVersion().isEmpty()) {
        fail("not found, yet without a problem or with values", input);
    }
    if (first.states(QStringLiteral("Orvane Sign Next"), QString()))
        fail("matched an empty version", input);
    qint64 again = 0;
    const PeVersionResource second = readOnce(input, &again);
    if (second.found() != first.found() || second.productName() != first.productName()
        || second.productVersion() != first.productVersion() || second.problem() != first.problem() || again != bytesRead)
        fail("read the same bytes differently", input);
}

}  // namespace

#ifdef ORVANE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkOne(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}
#else
#include "mutationrun.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The seed corpus of the libFuzzer target: small signed-installer images with and without
    // a version resource.
    const QList<QByteArray> seeds = seedCorpus(QStringLiteral(ORVANE_SOURCE_DIR), QStringLiteral("pe_version_resource"));
    if (seeds.size() < 2) {
        std::fprintf(stderr, "seed corpus missing under %s/tests/fuzz/corpus\n", ORVANE_SOURCE_DIR);
        return 1;
    }
    for (const QByteArray &seed : seeds)
        checkOne(seed);
    if (g_found == 0) {
        std::fprintf(stderr, "no seed has a version resource the reader finds\n");
        return 1;
    }
    // Little-endian numbers that steer the headers: offsets, counts, the high "subdirectory"
    // bit, the RT_VERSION type, lengths at and over the limits; and the keys of the blocks.
    const QList<QByteArray> tokens{QByteArray("\x10\x00\x00\x00", 4), QByteArray("\x00\x00\x00\x80", 4),
                                   QByteArray("\x18\x00\x00\x80", 4), QByteArray("\xff\xff\xff\xff", 4),
                                   QByteArray("\xff\xff", 2),         QByteArray("\x00\x00", 2),
                                   QByteArray("\x06\x00", 2),         QByteArray("\x00\x00\x01\x00", 4),
                                   QByteArray("\x40\x00\x00\x00", 4), QByteArray("\x00\x10\x00\x00", 4),
                                   QByteArray("\x0b\x01", 2),         QByteArray("\x0b\x02", 2),
                                   QByteArray("P\0r\0o\0d\0u\0c\0t\0V\0e\0r\0s\0i\0o\0n\0\0\0", 30),
                                   QByteArray("P\0r\0o\0d\0u\0c\0t\0N\0a\0m\0e\0\0\0", 24),
                                   QByteArray("MZ"), QByteArray("PE\0\0", 4)};
    const int rounds = 20000;
    runMutations(seeds, tokens, MutationPlan{20261213, rounds, 4, 16, true}, checkOne);
    std::printf("%d mutated images from %d seeds (%d found): every bound held\n", rounds, int(seeds.size()), g_found);
    return 0;
}
#endif
