#pragma once
// The IPC envelope: one JSON object inside each frame the helpers exchange, written by a fixed
// byte layout and read back by a lenient scanner (not a JSON parser), both from jsontext.h.
//
// Threading: plain functions, safe from any thread. Failure: readEnvelope marks a body it cannot
// read as not valid; the frame writers return false when the descriptor refuses the bytes.

#include "jsontext.h"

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

// The envelope's JSON text, no whitespace, no trailing newline.
std::string writeEnvelope(const IpcEnvelope &envelope);

// Scans a frame body (jsontext.h's scanner, escapes read verbatim). valid = schemaVersion, kind,
// id and type all non-empty.
IpcEnvelope readEnvelope(std::string_view body);

// Payload scanner: the brace-balanced object after "payload": , or "{}" when there is none.
std::string scanPayload(std::string_view text);

// Writes the envelope frame, then a frame holding exactly the secret bytes, on descriptor 1
// (or `fd`). A secret longer than the frame limit is left out; the envelope still goes.
// Nothing copies the secret: it goes from the caller's memory straight to the descriptor.
bool writeEventWithSecret(const IpcEnvelope &envelope, std::string_view secret);
bool writeEventWithSecretToFd(int fd, const IpcEnvelope &envelope, std::string_view secret);

}  // namespace orvane::ipc
