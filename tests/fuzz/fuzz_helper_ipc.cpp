// libFuzzer target over the helpers' outside input: the frame readers (with the helpers' limit
// and with a limit of the input's choosing, as the native host reads), the envelope scanner,
// the request field and bool scanners in both escape readings, and the digest hex decoder.
#include "envelope.h"
#include "frame.h"
#include "hostjson.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
        // Both escape readings find the same value, byte for byte in length.
        const orvane::ipc::ScannedString controls =
            orvane::ipc::scanJsonString(envelope.payload, key, orvane::ipc::EscapeReading::ControlLetters);
        require(controls.present == field.present && controls.value.size() == field.value.size());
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

// Reads frames with a limit taken from the input's first two bytes (so that over-long frames
// are common), checking each status against the bytes it came from.
void readWithLimit(std::string_view bytes)
{
    if (bytes.size() < 2)
        return;
    const std::uint32_t limit = std::uint32_t(static_cast<unsigned char>(bytes[0])) << 8
        | static_cast<unsigned char>(bytes[1]);
    std::string_view rest = bytes.substr(2);
    std::size_t offset = 0;
    const orvane::ipc::ByteSource source = [&](void *data, std::size_t size) -> std::size_t {
        const std::size_t available = std::min(size, rest.size() - offset);
        std::memcpy(data, rest.data() + offset, available);
        offset += available;
        return available;
    };
    for (;;) {
        const std::size_t before = offset;
        const orvane::ipc::FrameRead frame = orvane::ipc::readFrameWithLimit(source, limit);
        using orvane::ipc::FrameReadStatus;
        switch (frame.status) {
        case FrameReadStatus::Ok:
            require(frame.body.size() == frame.announcedLength && frame.announcedLength <= limit);
            require(rest.substr(before + 4, frame.body.size()) == frame.body);
            continue;
        case FrameReadStatus::EndOfInput:
            require(rest.size() - before < 4 && frame.body.empty());
            return;
        case FrameReadStatus::Empty:
            require(frame.announcedLength == 0 && frame.body.empty() && offset == before + 4);
            continue;
        case FrameReadStatus::TooLong:
            require(frame.announcedLength > limit && frame.body.empty() && offset == before + 4);
            return;
        case FrameReadStatus::Truncated:
            require(rest.size() - before - 4 < frame.announcedLength && frame.body.empty());
            return;
        }
    }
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
    readWithLimit(bytes);
    return 0;
}
