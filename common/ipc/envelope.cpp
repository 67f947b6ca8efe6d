#include "envelope.h"

#include "frame.h"

#include <cstdio>
#include <unistd.h>

namespace orvane::ipc {

void appendEscapedJsonString(std::string &out, std::string_view text)
{
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
}

std::string escapeJsonString(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    appendEscapedJsonString(out, text);
    return out;
}

namespace {

void appendStringMember(std::string &out, std::string_view name, std::string_view value)
{
    out += '"';
    out += name;
    out += "\":\"";
    appendEscapedJsonString(out, value);
    out += "\",";
}

// Position just after the first occurrence of "key" (with its quotes), or npos.
std::size_t afterQuotedKey(std::string_view text, std::string_view key)
{
    std::string quoted;
    quoted.reserve(key.size() + 2);
    quoted += '"';
    quoted += key;
    quoted += '"';
    const std::size_t at = text.find(quoted);
    return at == std::string_view::npos ? at : at + quoted.size();
}

}  // namespace

std::string writeEnvelope(const IpcEnvelope &envelope)
{
    std::string out;
    out.reserve(128 + envelope.payload.size());
    out += '{';
    appendStringMember(out, "schemaVersion", envelope.schemaVersion);
    appendStringMember(out, "kind", envelope.kind);
    appendStringMember(out, "id", envelope.id);
    if (envelope.correlationId.empty())
        out += "\"correlationId\":null,";
    else
        appendStringMember(out, "correlationId", envelope.correlationId);
    appendStringMember(out, "type", envelope.type);
    appendStringMember(out, "source", envelope.source);
    out += "\"payload\":";
    out += envelope.payload.empty() ? std::string_view("{}") : std::string_view(envelope.payload);
    out += '}';
    return out;
}

ScannedString scanJsonString(std::string_view text, std::string_view key)
{
    const std::size_t afterKey = afterQuotedKey(text, key);
    if (afterKey == std::string_view::npos)
        return {};
    const std::size_t colon = text.find(':', afterKey);
    if (colon == std::string_view::npos)
        return {};
    const std::size_t open = text.find('"', colon + 1);
    if (open == std::string_view::npos)
        return {};
    ScannedString result;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            result.present = true;
            return result;
        }
        if (c == '\\') {
            if (++i >= text.size())
                break;
            result.value += text[i];
            continue;
        }
        result.value += c;
    }
    return {};
}

bool scanJsonBool(std::string_view text, std::string_view key)
{
    const std::size_t afterKey = afterQuotedKey(text, key);
    if (afterKey == std::string_view::npos)
        return false;
    std::size_t at = text.find(':', afterKey);
    if (at == std::string_view::npos)
        return false;
    ++at;
    // Every byte C's isspace takes in the "C" locale, spelled out so no locale can change it.
    while (at < text.size() && std::string_view(" \t\n\v\f\r").find(text[at]) != std::string_view::npos)
        ++at;
    return text.substr(at, 4) == "true";
}

std::string scanPayload(std::string_view text)
{
    static const std::string kEmpty = "{}";
    if (text.size() < 9)
        return kEmpty;
    const std::size_t afterKey = afterQuotedKey(text, "payload");
    if (afterKey == std::string_view::npos)
        return kEmpty;
    const std::size_t colon = text.find(':', afterKey);
    if (colon == std::string_view::npos)
        return kEmpty;
    const std::size_t open = text.find('{', colon + 1);
    if (open == std::string_view::npos)
        return kEmpty;
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0)
                return std::string(text.substr(open, i - open + 1));
        }
    }
    return kEmpty;
}

IpcEnvelope readEnvelope(std::string_view body)
{
    IpcEnvelope envelope;
    envelope.schemaVersion = scanJsonString(body, "schemaVersion").value;
    envelope.kind = scanJsonString(body, "kind").value;
    envelope.id = scanJsonString(body, "id").value;
    envelope.correlationId = scanJsonString(body, "correlationId").value;
    envelope.type = scanJsonString(body, "type").value;
    envelope.source = scanJsonString(body, "source").value;
    envelope.payload = scanPayload(body);
    envelope.valid = !envelope.schemaVersion.empty() && !envelope.kind.empty() && !envelope.id.empty()
        && !envelope.type.empty();
    return envelope;
}

bool writeEventWithSecretToFd(int fd, const IpcEnvelope &envelope, std::string_view secret)
{
    const bool eventWritten = writeFrameToFd(fd, writeEnvelope(envelope));
    if (!eventWritten)
        return false;
    if (secret.size() > kMaxWriteFrameSize)
        return true;
    return writeFrameToFd(fd, secret);
}

bool writeEventWithSecret(const IpcEnvelope &envelope, std::string_view secret)
{
    std::fflush(stdout);
    return writeEventWithSecretToFd(STDOUT_FILENO, envelope, secret);
}

}  // namespace orvane::ipc
