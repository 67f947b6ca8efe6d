// libFuzzer target over the helpers' outside input: the frame reader, the envelope scanner,
// the request field and bool scanners and the digest hex decoder.
#include "envelope.h"
#include "frame.h"
#include "hostjson.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void scanBody(std::string_view body)
{
    const orvane::ipc::IpcEnvelope envelope = orvane::ipc::readEnvelope(body);
    // The payload is always a brace-balanced object taken from the body, or "{}".
    require(envelope.payload.size() >= 2 && envelope.payload.front() == '{' && envelope.payload.back() == '}');
    require(envelope.payload == "{}" || body.find(envelope.payload) != std::string_view::npos);
    require(envelope.valid
            == (!envelope.schemaVersion.empty() && !envelope.kind.empty() && !envelope.id.empty() && !envelope.type.empty()));

    for (const char *key : {"certificateThumbprintHex", "hashFunction", "dataHex", "digestHex"}) {
        const orvane::ipc::ScannedString field = orvane::ipc::scanJsonString(envelope.payload, key);
        require(field.present || field.value.empty());
        orvane::cnghost::Bytes digest;
        if (orvane::cnghost::decodeHex(field.value, &digest))
            require(digest.size() * 2 == field.value.size() && orvane::cnghost::lowerHex(digest).size() == field.value.size());
    }

    // A bool is true only where "true" follows the key's colon.
    if (orvane::ipc::scanJsonBool(envelope.payload, "highRiskRequested"))
        require(envelope.payload.find("true") != std::string::npos);

    // Writing back never fails and always yields one object.
    const std::string written = orvane::ipc::writeEnvelope(envelope);
    require(written.front() == '{' && written.back() == '}');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    orvane::ipc::FrameBufferReader reader(bytes);
    std::size_t frames = 0;
    while (const std::optional<std::string> body = reader.next()) {
        require(!body->empty() && body->size() <= orvane::ipc::kMaxReadFrameSize);
        scanBody(*body);
        ++frames;
    }
    require(reader.consumed() <= size && frames * 5 <= size);

    scanBody(bytes);
    return 0;
}
