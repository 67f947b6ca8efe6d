// The preview host's readiness-line reader under libFuzzer: however the host's output is cut
// into reads, the reader reports the same lines as when it arrives in one piece, the same as
// judging each complete line alone; what it keeps between reads never exceeds one line's
// limit. Without libFuzzer (the normal suite) the same checks run over a fixed set of mutated
// outputs.
#include "preview/previewreadinessreader.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using Line = PreviewReadinessReader::Line;

[[noreturn]] void fail(const char *what, const QByteArray &input)
{
    std::fprintf(stderr, "%s for: %s\n", what, input.toPercentEncoding().constData());
    std::abort();
}

// Each complete line judged on its own: the reference the reader must match.
QList<Line> lineByLine(const QByteArray &output)
{
    QList<Line> lines;
    const QList<QByteArray> pieces = output.split('\n');
    for (int i = 0; i + 1 < pieces.size(); ++i) {   // the last piece has no LF yet
        QByteArray line = pieces.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        Line parsed;
        if (line.size() <= PreviewReadinessReader::kMaxLineBytes && PreviewReadinessReader::parseLine(line, &parsed))
            lines.append(parsed);
    }
    return lines;
}

void checkOne(const QByteArray &input)
{
    // The first byte chooses the read sizes, the rest is the host's output.
    int step = input.isEmpty() ? 1 : 1 + quint8(input.at(0)) % 17;
    const QByteArray output = input.mid(1);
    if (output.size() > 4096)
        step *= 509;   // long outputs in fewer, still uneven, reads

    PreviewReadinessReader whole;
    const QList<Line> once = whole.feed(output);
    PreviewReadinessReader pieces;
    QList<Line> split;
    for (qsizetype at = 0; at < output.size(); at += step) {
        split += pieces.feed(output.mid(at, step));
        if (pieces.remainder().size() > PreviewReadinessReader::kMaxLineBytes + 1)
            fail("the remainder outgrew a line", input);
    }
    if (split != once)
        fail("reads of another size gave other lines", input);
    if (once != lineByLine(output))
        fail("the reader disagrees with judging each line alone", input);
    for (const Line &line : once) {
        if (line.ready != line.message.isEmpty())
            fail("a ready line with a message, or an error without one", input);
    }
}

} // namespace

#ifdef ORVANE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkOne(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
#else
#include "mutationrun.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QList<QByteArray> seeds{"\x03{\"ok\":true}\n",
                                  "\x05{\"ok\":true,\"state\":\"ready\"}\r\n{\"ok\":false,\"state\":\"busy\"}\n",
                                  "\x01{\"ok\":false,\"state\":\"failed\",\"message\":\"Nepalaikomas failas\"}\n",
                                  "\x0bnoise\n{\"other\":1}\n{\"ok\":",
                                  "\x02{\"state\":null}\n\n   \n{\"ok\":1}\n[1,2]\n"};
    const QList<QByteArray> tokens{"\n", "\r\n", "\r", "{", "}", "\"ok\":", "true", "false", "\"state\":",
                                   "\"message\":", "\"", ",", ":", "null", "\\u0000", "\xC4\x85", " ",
                                   QByteArray(PreviewReadinessReader::kMaxLineBytes, 'x')};
    // A fixed seed: the same outputs every run.
    runMutations(seeds, tokens, MutationPlan{20261214, 3000, 6, 8}, checkOne);
    std::puts("3000 mutated host outputs: every rule held");
    return 0;
}
#endif
