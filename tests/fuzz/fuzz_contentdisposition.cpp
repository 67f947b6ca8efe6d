// Content-Disposition file names under mutated input. Built two ways:
//  - with -DORVANE_LIBFUZZER and -fsanitize=fuzzer, LLVMFuzzerTestOneInput is the libFuzzer entry;
//  - otherwise a deterministic mutation run over hostile seeds, registered as a test.
// Either way every name produced must be one safe file name, or empty.
#include "api/contentdisposition.h"

#include <QRegularExpression>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void checkOne(const QByteArray &bytes)
{
    const QString name = downloadFileNameFromContentDisposition(QString::fromUtf8(bytes));
    if (name.isEmpty())
        return;
    static const QRegularExpression forbidden(QStringLiteral("[<>:\"/\\\\|?*\\x00-\\x1F]"));
    const bool safe = name.size() <= 180 && !name.contains(forbidden) && !name.endsWith(QLatin1Char('.')) &&
                      !name.endsWith(QLatin1Char(' ')) && !name.back().isHighSurrogate();
    if (!safe) {
        std::fprintf(stderr, "unsafe name from: %s\n", bytes.toPercentEncoding().constData());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    checkOne(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}

#ifndef ORVANE_LIBFUZZER
#include "mutationrun.h"

int main()
{
    const QList<QByteArray> seeds{
        "attachment; filename=\"a.pdf\"",
        "attachment; filename*=UTF-8''%C5%BE.pdf; filename=\"z.pdf\"",
        "attachment; filename=\"../..\\\\x/y.pdf?q#f\"",
        "inline; filename*=utf-8''%2E%2E%2F%00%FF%ED%A0%80.pdf",
        "attachment; filename=\"<>:|*?...   \"",
        "attachment; filename=\"" + QByteArray(176, 'l') + " . . . x.pdf\"",
    };
    const QList<QByteArray> tokens{"filename=",
                                   "filename*=UTF-8''",
                                   "\"",
                                   ";",
                                   "/",
                                   "\\",
                                   "%",
                                   "%2F",
                                   "%00",
                                   "%C5",
                                   "..",
                                   ".",
                                   " ",
                                   "?",
                                   "#",
                                   "\xF0\x9F\x98\x80",
                                   "\xED\xA0\x80",
                                   QByteArray(200, 'n')};
    // A fixed seed: the same inputs every run.
    runMutations(seeds, tokens, MutationPlan{20261212, 30000, 6, 8}, checkOne);
    std::puts("30000 mutated headers: every name safe");
    return 0;
}
#endif
