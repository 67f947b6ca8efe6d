/*
 * Writes JSON strings and members by hand and finds a key's value in a text without parsing it.
 * Escaping covers the quote, the backslash and five control letters. All three scanners start at
 * valueStart, which finds the first occurrence of the quoted key anywhere in the text and the
 * colon after it. From there they read a string, a bool literal or a brace-balanced object.
 */
#include "jsontext.h"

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
        // Other control bytes and every byte from 0x80 up pass through raw, so UTF-8 text stays
        // intact.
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

void appendJsonStringMember(std::string &out, std::string_view name, std::string_view value, bool leadingComma)
{
    if (leadingComma)
        out += ',';
    out += '"';
    out += name;
    // Closes the name and opens the value: name id with value a"b gives "id":"a\"b".
    out += "\":\"";
    appendEscapedJsonString(out, value);
    out += '"';
}

namespace {

// Position just after the first colon that follows the first "key" (with its quotes), or npos.
std::size_t valueStart(std::string_view text, std::string_view key)
{
    std::string quoted;
    quoted.reserve(key.size() + 2);
    quoted += '"';
    quoted += key;
    quoted += '"';
    // A plain substring search: the quoted key matches wherever it first appears, including inside
    // another value.
    const std::size_t at = text.find(quoted);
    if (at == std::string_view::npos)
        return at;
    // Whatever lies between the key and the next colon is skipped.
    const std::size_t colon = text.find(':', at + quoted.size());
    return colon == std::string_view::npos ? colon : colon + 1;
}

char unescaped(char escaped, EscapeReading escapes)
{
    if (escapes == EscapeReading::ControlLetters) {
        switch (escaped) {
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: break;
        }
    }
    return escaped;
}

}  // namespace

ScannedString scanJsonString(std::string_view text, std::string_view key, EscapeReading escapes)
{
    const std::size_t start = valueStart(text, key);
    if (start == std::string_view::npos)
        return {};
    // Skips whatever lies between the colon and the first quote after it.
    const std::size_t open = text.find('"', start);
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
            // A lone backslash at the very end leaves the loop, so the scan reports the value as
            // absent.
            if (++i >= text.size())
                break;
            result.value += unescaped(text[i], escapes);
            continue;
        }
        result.value += c;
    }
    return {};   // the text ended before the closing quote
}

bool scanJsonBool(std::string_view text, std::string_view key)
{
    std::size_t at = valueStart(text, key);
    if (at == std::string_view::npos)
        return false;
    // Every byte C's isspace takes in the "C" locale, spelled out so no locale can change it.
    while (at < text.size() && std::string_view(" \t\n\v\f\r").find(text[at]) != std::string_view::npos)
        ++at;
    // Only the exact lowercase literal counts; a missing key or any other value reads as false.
    return text.substr(at, 4) == "true";
}

std::string scanJsonObject(std::string_view text, std::string_view key)
{
    static const std::string kEmpty = "{}";
    const std::size_t start = valueStart(text, key);
    if (start == std::string_view::npos)
        return kEmpty;
    const std::size_t open = text.find('{', start);
    if (open == std::string_view::npos)
        return kEmpty;
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped byte so that an escaped quote does not end the string.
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
            // Depth starts at 0 and the loop begins on the opening brace, so it returns to 0 only
            // at the matching close: {"a":{}} returns all 8 bytes.
            if (--depth == 0)
                return std::string(text.substr(open, i - open + 1));
        }
    }
    // Text that never balances gives {} rather than part of an object.
    return kEmpty;
}

}  // namespace orvane::ipc
