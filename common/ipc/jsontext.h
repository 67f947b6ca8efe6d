#pragma once
// The helpers' JSON text without a JSON library: strings escaped and object members written by
// a fixed byte layout, and a lenient scanner that finds a key's value anywhere in a text (not a
// JSON parser). The envelope, the PIN prompt's request and events, and the CNG host's results are
// written and read with these, so each rule lives once.
//
// Threading: plain functions on their arguments, safe from any thread.
// Failure: none thrown beyond std::bad_alloc; a scan that finds nothing says so in its result.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::ipc {

// JSON string escaping of the helpers: quote, backslash, \b \t \n \f \r; every other byte,
// the other control bytes and all bytes from 0x80 included, passes unchanged. No \u escapes.
std::string escapeJsonString(std::string_view text);
void appendEscapedJsonString(std::string &out, std::string_view text);

// Appends `"name":"value"` with the value escaped, after a comma unless leadingComma is false
// (the object's first member).
void appendJsonStringMember(std::string &out, std::string_view name, std::string_view value, bool leadingComma = true);

// How the scanner reads a backslash pair inside a string value.
enum class EscapeReading {
    Verbatim,         // the backslash is dropped and the byte after it copied as is
    ControlLetters,   // the same, except that n, r and t become LF, CR and TAB
};

// String scanner for key K: the first "K" anywhere, the first colon after it, the first quote
// after that, then bytes up to the next quote, backslash pairs read as `escapes` says. present
// is false (and value empty) when any step finds nothing or the text ends before the closing
// quote.
struct ScannedString {
    bool present = false;
    std::string value;
};
ScannedString scanJsonString(std::string_view text, std::string_view key,
                             EscapeReading escapes = EscapeReading::Verbatim);

// Bool scanner for key K: true when the first four bytes after the first "K", the first colon
// after it and any ASCII whitespace (space, TAB, LF, VT, FF, CR) are exactly "true".
bool scanJsonBool(std::string_view text, std::string_view key);

// Object scanner for key K: the brace-balanced object after the first "K" and its colon
// (braces inside strings not counted), or "{}" when there is none or it never closes.
std::string scanJsonObject(std::string_view text, std::string_view key);

}  // namespace orvane::ipc
