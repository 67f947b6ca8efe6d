#pragma once
// BER-TLV as smart cards use it: tags of one to three bytes, lengths in the short form or the
// long forms 0x81 and 0x82 (up to 65535 bytes). Plain functions, no state; parsing is strict
// and reports a malformed encoding as no result, never by reading past the buffer.

#include <cstdint>
#include <optional>
#include <vector>

namespace pivcard {

using Bytes = std::vector<std::uint8_t>;

struct Tlv {
    std::uint32_t tag = 0;   // the tag's bytes, big-endian (0x5fc105, 0x7c, ...)
    Bytes value;
};

// tag || length || value.
Bytes encodeTlv(std::uint32_t tag, const Bytes &value);

// Concatenation helper for building templates.
Bytes concat(std::initializer_list<Bytes> parts);

// Every TLV of `data` in order; nothing when any of them is malformed or `data` has bytes
// left over.
std::optional<std::vector<Tlv>> parseTlvs(const Bytes &data);

}  // namespace pivcard
