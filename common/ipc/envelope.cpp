/*
 * Turns an IpcEnvelope into its JSON frame body and back, using the fixed-layout writer and the
 * key scanner from jsontext. writeEnvelope emits the members in a fixed order, schemaVersion first
 * and payload last. readEnvelope scans for each key on its own across the whole body. The secret
 * writers send the envelope frame and then a raw secret frame on one descriptor.
 */
#include "envelope.h"

#include "frame.h"

#include <cstdio>

namespace orvane::ipc {

std::string writeEnvelope(const IpcEnvelope &envelope)
{
    std::string out;
    out.reserve(128 + envelope.payload.size());
    out += '{';
    // This is the first member, so it gets no leading comma.
    appendJsonStringMember(out, "schemaVersion", envelope.schemaVersion, false);
    appendJsonStringMember(out, "kind", envelope.kind);
    appendJsonStringMember(out, "id", envelope.id);
    if (envelope.correlationId.empty())
        out += ",\"correlationId\":null";
    else
        appendJsonStringMember(out, "correlationId", envelope.correlationId);
    appendJsonStringMember(out, "type", envelope.type);
    appendJsonStringMember(out, "source", envelope.source);
    out += ",\"payload\":";
    // The payload text is spliced in unescaped, so it has to be an object's JSON text already; an
    // empty payload becomes {} so the output stays well formed.
    out += envelope.payload.empty() ? std::string_view("{}") : std::string_view(envelope.payload);
    out += '}';
    return out;
}

std::string scanPayload(std::string_view text)
{
    return scanJsonObject(text, "payload");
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
    // The envelope frame has already gone out, so an oversized secret is dropped and true is still
    // returned.
    if (secret.size() > kMaxWriteFrameSize)
        return true;
    return writeFrameToFd(fd, secret);
}

bool writeEventWithSecret(const IpcEnvelope &envelope, std::string_view secret)
{
    // Flushes the stdio buffer first so that earlier printf output cannot land after frames
    // written straight to the descriptor.
    std::fflush(stdout);
    return writeEventWithSecretToFd(kStandardOutput, envelope, secret);
}

}  // namespace orvane::ipc
