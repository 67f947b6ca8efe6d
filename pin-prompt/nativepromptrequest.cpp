#include "nativepromptrequest.h"

#include "envelope.h"

#include <QStringDecoder>

#include <string>

namespace orvane::pinprompt {

namespace {

// The position just after the first colon that follows "key", or npos.
std::size_t valueStart(std::string_view request, std::string_view key)
{
    std::string quotedKey;
    quotedKey.reserve(key.size() + 2);
    quotedKey += '"';
    quotedKey += key;
    quotedKey += '"';
    const std::size_t keyAt = request.find(quotedKey);
    if (keyAt == std::string_view::npos)
        return std::string_view::npos;
    const std::size_t colon = request.find(':', keyAt + quotedKey.size());
    return colon == std::string_view::npos ? std::string_view::npos : colon + 1;
}

char unescaped(char escaped)
{
    switch (escaped) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return escaped;
    }
}

QString strictUtf8(const std::string &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    return decoder.hasError() ? QString() : text;
}

}  // namespace

QString scanPromptText(std::string_view request, std::string_view key)
{
    const std::size_t start = valueStart(request, key);
    if (start == std::string_view::npos)
        return {};
    const std::size_t open = request.find('"', start);
    if (open == std::string_view::npos)
        return {};
    std::string bytes;
    for (std::size_t i = open + 1; i < request.size(); ++i) {
        const char c = request[i];
        if (c == '"')
            return strictUtf8(bytes);
        if (c == '\\') {
            if (++i == request.size())
                break;
            bytes += unescaped(request[i]);
            continue;
        }
        bytes += c;
    }
    return {};  // the text ended before the closing quote
}

bool scanPromptBool(std::string_view request, std::string_view key)
{
    return orvane::ipc::scanJsonBool(request, key);
}

NativePromptRequest NativePromptRequest::fromRequestText(std::string_view request)
{
    NativePromptRequest fields;
    fields.title = scanPromptText(request, "title");
    fields.origin = scanPromptText(request, "origin");
    fields.purpose = scanPromptText(request, "purpose");
    fields.displayName = scanPromptText(request, "displayName");
    fields.verificationCode = scanPromptText(request, "verificationCode");
    fields.highRiskWarning = scanPromptText(request, "highRiskWarning");
    fields.highRiskAllowed = scanPromptBool(request, "highRiskAllowed");
    fields.verificationOnly = scanPromptBool(request, "verificationOnly");
    fields.fewTriesLeft = scanPromptBool(request, "fewTriesLeft");
    return fields;
}

bool NativePromptRequest::verificationOnlyMode() const
{
    return purpose == QLatin1String("remote_nfc_auth") || verificationOnly;
}

bool NativePromptRequest::authentication() const
{
    return purpose == QLatin1String("authentication");
}

bool NativePromptRequest::showsHighRiskBox() const
{
    return highRiskAllowed && !verificationOnlyMode();
}

bool NativePromptRequest::showsFewTriesWarning() const
{
    return fewTriesLeft && !verificationOnlyMode();
}

}  // namespace orvane::pinprompt
