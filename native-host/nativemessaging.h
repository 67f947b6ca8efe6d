#pragma once
// Native-messaging frames on the host's standard streams: a 4-byte little-endian body length,
// then that many bytes of UTF-8 JSON. A frame longer than 64 MiB is refused before anything is
// allocated for it, and the body is read in bounded pieces.

#include "nativemessagelimits.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::nativehost {

constexpr std::uint32_t kMaxNativeFrameSize = orvane::ipc::kMaxNativeMessageLength;

enum class FrameReadStatus { Ok, EndOfInput, TooLong, Empty, Truncated };

struct NativeFrame {
    FrameReadStatus status = FrameReadStatus::EndOfInput;
    std::uint32_t announcedLength = 0;
    std::string body;
};

NativeFrame readNativeFrame(int fd);
// One write of header and body; false when the descriptor refused the bytes or the body is
// longer than the limit.
bool writeNativeFrame(int fd, std::string_view body);

}  // namespace orvane::nativehost
