// The Office container check under libFuzzer: a hostile file of any shape is judged without a
// read outside it, and a package is only ever taken for a type whose folder it names. The first
// byte picks the folder asked for; the rest is the file. Without libFuzzer (the normal suite)
// the same checks run over a fixed set of mutated Office packages.
#include "preview/officecontainer.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char *what, const QByteArray &input)
{
    std::fprintf(stderr, "%s for: %s\n", what, input.toPercentEncoding().constData());
    std::abort();
}

void checkOne(const QByteArray &input)
{
    static const QByteArray folders[] = {"word/", "xl/", "ppt/"};
    const QByteArray &folder = folders[input.isEmpty() ? 0 : quint8(input.at(0)) % 3];
    QByteArray file = input.mid(1);
    QBuffer device(&file);
    device.open(QIODevice::ReadOnly);
    const bool package = OfficeContainer::isZipWithFolder(device, folder);
    if (package && (!file.startsWith("PK\x03\x04") || !file.contains("PK\x05\x06") || !file.contains(folder)))
        fail("a package was taken without its signature, end record or folder", input);
    const bool ole = OfficeContainer::isOle2(device);
    if (ole && package)
        fail("one file taken for both containers", input);
}

} // namespace

#ifdef ORVANE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkOne(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
#else
#include "minimaloffice.h"
#include "mutationrun.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QList<QByteArray> seeds{QByteArray(1, '\0') + minimalDocx({QStringLiteral("Sutartis")}),
                                  QByteArray(1, '\1') + minimalXlsx({{QStringLiteral("a"), QStringLiteral("b")}}),
                                  QByteArray(1, '\0') + minimalDocx({QStringLiteral("Su komentaru")}) + "trailing",
                                  QByteArray(1, '\2') + QByteArray("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "ole"};
    const QList<QByteArray> tokens{"PK\x03\x04", "PK\x01\x02", "PK\x05\x06", "word/", "xl/", "ppt/",
                                   QByteArray("\xFF\xFF\xFF\xFF", 4), QByteArray(4, '\0'), QByteArray("\xFF\xFF", 2),
                                   QByteArray(46, '\0')};
    // A fixed seed: the same files every run.
    runMutations(seeds, tokens, MutationPlan{20261215, 3000, 6, 16}, checkOne);
    std::puts("3000 mutated Office files: every rule held");
    return 0;
}
#endif
