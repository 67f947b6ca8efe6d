#pragma once
// The IPC envelope: one JSON object inside each frame the helpers exchange, written by a fixed
// byte layout and read back by a lenient scanner (not a JSON parser).

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::ipc {

struct IpcEnvelope {
    std::string schemaVersion = "0.1.0";
    std::string kind = "request";          // "request", "response", "error" or "event"
    std::string id;
    std::string correlationId;             // empty is written as JSON null
    std::string type;
    std::string source;
    std::string payload = "{}";            // raw text of a JSON object
    bool valid = false;                    // set by readEnvelope
};

// JSON string escaping of the helpers: quote, backslash, \b \t \n \f \r; every other byte,
// the other control bytes and all bytes from 0x80 included, passes unchanged. No \u escapes.
std::string escapeJsonString(std::string_view text);
void appendEscapedJsonString(std::string &out, std::string_view text);

// The envelope's JSON text, no whitespace, no trailing newline.
std::string writeEnvelope(const IpcEnvelope &envelope);

// Scans a frame body. valid = schemaVersion, kind, id and type all non-empty.
IpcEnvelope readEnvelope(std::string_view body);

// String scanner for key K: the first "K" anywhere, the first colon after it, the first quote
// after that, then bytes up to the next quote; a backslash is dropped and the byte after it
// copied as is. present is false (and value empty) when any step finds nothing or the text
// ends before the closing quote.
struct ScannedString {
    bool present = false;
    std::string value;
};
ScannedString scanJsonString(std::string_view text, std::string_view key);

// Bool scanner for key K: true when the first four bytes after the first "K", the first colon
// after it and any ASCII whitespace (space, TAB, LF, VT, FF, CR) are exactly "true".
bool scanJsonBool(std::string_view text, std::string_view key);

// Payload scanner: the brace-balanced object after "payload": , or "{}" when there is none.
std::string scanPayload(std::string_view text);

// Writes the envelope frame, then a frame holding exactly the secret bytes, on descriptor 1
// (or `fd`). A secret longer than the frame limit is left out; the envelope still goes.
// Nothing copies the secret: it goes from the caller's memory straight to the descriptor.
bool writeEventWithSecret(const IpcEnvelope &envelope, std::string_view secret);
bool writeEventWithSecretToFd(int fd, const IpcEnvelope &envelope, std::string_view secret);

}  // namespace orvane::ipc
