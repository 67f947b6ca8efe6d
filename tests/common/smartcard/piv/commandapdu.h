#pragma once
// A command APDU (ISO/IEC 7816-4): the header, the command data and the number of response
// bytes expected (Ne), from the short or the extended encoding of the four cases. Parsing
// refuses what is not one of them (too short, Lc disagreeing with the bytes that follow).

#include "bertlv.h"

#include <cstdint>
#include <optional>

namespace pivcard {

class CommandApdu {
public:
    std::uint8_t cla = 0;
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    Bytes data;
    bool hasLe = false;
    std::size_t ne = 0;   // bytes expected when hasLe: 1..256 short, 1..65536 extended

    bool chained() const { return (cla & 0x10) != 0; }

    // Nothing when the bytes are not a well-formed APDU.
    static std::optional<CommandApdu> parse(const Bytes &bytes);
};

}  // namespace pivcard
