// The update manifest parser under libFuzzer: any bytes are either refused with one of the
// rule messages, or give a manifest that keeps every promise the updater relies on (a stable
// version, a 64-byte digest, a size within the limit, a bare installer name under the feed's
// own origin) and that reads back the same from its readiness record. Without libFuzzer (the
// normal suite) the same checks run over a fixed set of mutated manifests.
#include "update/semanticversion.h"
#include "update/updatemanifest.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

int g_accepted = 0;

[[noreturn]] void fail(const char *what, const QByteArray &input)
{
    std::fprintf(stderr, "%s for: %s\n", what, input.toPercentEncoding().constData());
    std::abort();
}

const QStringList &ruleMessages()
{
    static const QStringList messages{
        QStringLiteral("Update manifest size is invalid."),       QStringLiteral("Update manifest is not valid JSON."),
        QStringLiteral("Update manifest product or schema is invalid."),
        QStringLiteral("Update version must be a stable semantic version."),
        QStringLiteral("Installed application version is invalid."), QStringLiteral("Update build identity is invalid."),
        QStringLiteral("Update publisher is not trusted."),       QStringLiteral("Update SHA-512 digest is invalid."),
        QStringLiteral("Update installer size is invalid."),      QStringLiteral("Update installer URL is invalid."),
        QStringLiteral("Update installer filename is invalid."),  QStringLiteral("Update installer origin is not trusted.")};
    return messages;
}

void checkWith(const QByteArray &input, const QUrl &feed, bool local)
{
    const ManifestCheck check = parseManifest(input, feed, QStringLiteral("0.2.5"), local);
    if (!check.ok) {
        if (!ruleMessages().contains(check.error))
            fail("refused with an unknown message", input);
        return;
    }
    ++g_accepted;
    const UpdateManifest &m = check.manifest;
    if (!check.error.isEmpty())
        fail("accepted with an error", input);
    if (input.size() > UpdateManifest::kMaxManifestBytes)
        fail("accepted an oversized manifest", input);
    if (!SemanticVersion::parse(m.version).isStable())
        fail("accepted a version that is not stable", input);
    if (m.sha512.size() != 64)
        fail("accepted a digest that is not 64 bytes", input);
    if (m.installerSize < 1 || m.installerSize > UpdateManifest::kMaxInstallerSize)
        fail("accepted an installer size out of range", input);
    if (m.installerFileName != QStringLiteral("OrvaneSignNextSetup-%1.exe").arg(m.version)
        || m.installerFileName.contains(QLatin1Char('/')) || m.installerFileName.contains(QLatin1Char('\\'))
        || m.publisher != QLatin1String("Quorvent, UAB"))
        fail("accepted a bad installer name or publisher", input);
    if (updateOriginOf(m.installerUrl) != updateOriginOf(feed) || m.installerUrl.hasQuery()
        || m.installerUrl.hasFragment() || !m.installerUrl.userInfo().isEmpty())
        fail("accepted an installer URL off the feed's origin", input);
    if (!local && m.installerUrl.scheme() != QLatin1String("https"))
        fail("accepted a plain-http installer without the local flag", input);
    if (check.newer != (SemanticVersion::compare(SemanticVersion::parse(m.version), SemanticVersion::parse(QStringLiteral("0.2.5"))) > 0))
        fail("newer flag disagrees with the version order", input);
    // The readiness record of an accepted manifest reads back to the same manifest.
    const ManifestCheck again =
        parseManifest(QJsonDocument(m.toJson()).toJson(QJsonDocument::Compact), feed, QStringLiteral("0.2.5"), local);
    if (!again.ok || again.manifest.toJson() != m.toJson())
        fail("readiness record does not read back", input);
}

void checkOne(const QByteArray &input)
{
    static const QUrl httpsFeed(QStringLiteral("https://updates.orvane.example/downloads/sign/desktop/win/next/stable/latest.json"));
    static const QUrl localFeed(QStringLiteral("http://127.0.0.1:8000/downloads/sign/desktop/win/next/stable/latest.json"));
    checkWith(input, httpsFeed, false);
    checkWith(input, localFeed, true);
    checkWith(input, localFeed, false);
}

} // namespace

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
    // The seed corpus of the libFuzzer target.
    const QList<QByteArray> seeds = seedCorpus(QStringLiteral(ORVANE_SOURCE_DIR), QStringLiteral("update_manifest"));
    if (seeds.size() < 3) {
        std::fprintf(stderr, "seed corpus missing under %s/tests/fuzz/corpus\n", ORVANE_SOURCE_DIR);
        return 1;
    }
    const QList<QByteArray> tokens{"\"", ",", ":", "{", "}", "[", "]", "\\u0000", "\\/", "..", "/", "\\\\", "?", "#", "@",
                                   "-rc.1", "+build", "0", "1", "536870913", "1e3", "-1", "null", "true", "==", "*",
                                   "https://", "http://", "127.0.0.1", "localhost", ":8443", "updates.orvane.example",
                                   "OrvaneSignNextSetup-", ".exe", "Quorvent, UAB", "\xC4\x85", " ", "\t"};
    runMutations(seeds, tokens, MutationPlan{20261213, 20000, 5, 8}, checkOne);
    // Some edits keep a manifest valid, so the promises of accepted manifests were checked too.
    if (g_accepted == 0) {
        std::fprintf(stderr, "no mutated manifest was accepted\n");
        return 1;
    }
    std::printf("20000 mutated manifests from %d seeds (%d acceptances): every rule held\n", int(seeds.size()), g_accepted);
    return 0;
}
#endif
