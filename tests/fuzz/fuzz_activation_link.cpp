// The activation-link parser and the URL policy's normaliser under libFuzzer: any text either
// is refused with a code or gives a link with a code whose service base is trusted; a base URL
// always resolves to a trusted service; a credentialed URL is always on the service origin and
// under its application or API paths. Without libFuzzer (the normal suite) the same checks run
// over a fixed set of mutated links.
#include "state/activationlink.h"
#include "state/signurlpolicy.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QUrl>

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
    const QString text = QString::fromUtf8(input);
    const ActivationLink link = parseActivationLink(text);
    if (link.ok == !link.errorCode.isEmpty())
        fail("ok and an error code disagree", input);
    if (link.ok && link.code.isEmpty())
        fail("accepted a link without a code", input);
    if (link.ok && !link.apiBase.isEmpty() && !SignUrlPolicy::isTrustedApiBase(link.apiBase))
        fail("accepted an untrusted service base", input);

    const QString resolved = SignUrlPolicy::resolveBaseUrl(text);
    if (!SignUrlPolicy::isTrustedServiceOrigin(SignUrlPolicy::originOf(resolved)))
        fail("resolved to an untrusted service", input);

    static const SignUrlPolicy policy;
    const QUrl url(text);
    if (policy.isCredentialedServiceUrl(url)) {
        const QString path = SignUrlPolicy::effectivePath(url);
        if (SignUrlPolicy::originOf(url) != policy.serviceOrigin()
            || !(SignUrlPolicy::pathIsUnder(path, QLatin1String(SignUrlPolicy::kAppPrefix))
                 || SignUrlPolicy::pathIsUnder(path, QLatin1String(SignUrlPolicy::kApiPrefix))))
            fail("credentials for a URL off the service's paths", input);
    }
    if (policy.isAllowedAppUrl(url)
        && !SignUrlPolicy::pathIsUnder(SignUrlPolicy::effectivePath(url), QLatin1String(SignUrlPolicy::kAppPrefix)))
        fail("an app URL outside the app path", input);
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
    const QList<QByteArray> seeds{"orvanesign://activate?code=ORV-1&workspace=ws",
                                  "ORVANESIGN:activate?code=x&api_base=https%3A%2F%2Fsign.orvane.example",
                                  "orvanesign://activate?code=x&api_base=http%3A%2F%2F127.0.0.1%3A8000",
                                  "https://sign.orvane.example/sign/api/v1/documents",
                                  "https://sign.orvane.example/sign/app/../api/v1/x",
                                  "http://127.0.0.1:8000/sign/app/documents/"};
    const QList<QByteArray> tokens{"%2F", "%2E%2E", "..", "/", "\\", "@", ":", "?", "#", "&", "=", "%00", "%",
                                   "api_base=", "code=", "https://", "evil.example", "sign.orvane.example",
                                   "/sign/app/", "/sign/api/v1/", "\xC4\x85", "\xF0\x9F\x98\x80", " ", "\t"};
    // A fixed seed: the same inputs every run.
    runMutations(seeds, tokens, MutationPlan{20261213, 20000, 5, 6}, checkOne);
    std::puts("20000 mutated links and URLs: every rule held");
    return 0;
}
#endif
