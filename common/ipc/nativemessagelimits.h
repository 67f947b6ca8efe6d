#pragma once
// The native-messaging frames between the app and the USB/eID native host (a 4-byte
// little-endian length, then UTF-8 JSON): both sides refuse a body longer than this.

#include <cstdint>

namespace orvane::ipc {

constexpr std::uint32_t kMaxNativeMessageLength = 0x4000000;   // 64 MiB

}  // namespace orvane::ipc
