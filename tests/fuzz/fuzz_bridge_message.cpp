// The bridge message parser under libFuzzer: any page text either is refused or gives a
// request with a non-empty id, and a request written back as a message parses to the same
// request again (after one normalising pass).
#include "bridge/bridgemessageparser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char *what, const QByteArray &input)
{
    std::fprintf(stderr, "%s for: %s\n", what, input.toPercentEncoding().constData());
    std::abort();
}

QString asMessage(const BridgeRequest &request)
{
    const QJsonObject message{{QStringLiteral("orvaneSignBridge"), true},
                              {QStringLiteral("id"), request.id},
                              {QStringLiteral("method"), request.method},
                              {QStringLiteral("args"), QJsonArray::fromVariantList(request.args)}};
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

std::optional<BridgeRequest> parseChecked(const QString &text, const QByteArray &input)
{
    std::optional<BridgeRequest> request = parseBridgeRequest(text);
    if (request && request->id.isEmpty())
        fail("accepted a request without an id", input);
    return request;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<BridgeRequest> first = parseChecked(QString::fromUtf8(input), input);
    if (!first)
        return 0;
    const QString once = asMessage(*first);
    const std::optional<BridgeRequest> second = parseChecked(once, input);
    if (!second)
        fail("a written request no longer parses", input);
    const QString twice = asMessage(*second);
    const std::optional<BridgeRequest> third = parseChecked(twice, input);
    if (!third || asMessage(*third) != twice)
        fail("a written request changes on every pass", input);
    return 0;
}
