/*
 * Parses a command APDU. The four header bytes are read first. The body length and its first byte
 * then pick case 1 (empty), case 2 (Le only), or case 3/4 with a short or extended Lc. A body that
 * fits none of these gives no result.
 */
#include "commandapdu.h"

namespace pivcard {

std::optional<CommandApdu> CommandApdu::parse(const Bytes &bytes)
{
    if (bytes.size() < 4)
        return std::nullopt;
    CommandApdu apdu;
    apdu.cla = bytes[0];
    apdu.ins = bytes[1];
    apdu.p1 = bytes[2];
    apdu.p2 = bytes[3];
    const std::size_t body = bytes.size() - 4;
    const std::uint8_t *b = bytes.data() + 4;
    if (body == 0)   // case 1
        return apdu;
    if (body == 1) {   // case 2, short
        apdu.hasLe = true;
        // A short Le of 00 means 256.
        apdu.ne = b[0] == 0 ? 256 : b[0];
        return apdu;
    }
    // A nonzero first byte is a short Lc. A body of 1+Lc is case 3 and 2+Lc is case 4; with Lc 4,
    // a body of 6 bytes ends in Le.
    if (b[0] != 0) {   // short Lc: case 3 or 4
        const std::size_t lc = b[0];
        if (body != 1 + lc && body != 2 + lc)
            return std::nullopt;
        apdu.data.assign(b + 1, b + 1 + lc);
        if (body == 2 + lc) {
            apdu.hasLe = true;
            apdu.ne = b[1 + lc] == 0 ? 256 : b[1 + lc];
        }
        return apdu;
    }
    // Extended: 00 followed by two length bytes.
    if (body < 3)
        return std::nullopt;
    const std::size_t first = (std::size_t(b[1]) << 8) | b[2];
    if (body == 3) {   // case 2, extended
        apdu.hasLe = true;
        // An extended Le of 00 00 means 65536.
        apdu.ne = first == 0 ? 65536 : first;
        return apdu;
    }
    // An extended Lc of zero is refused. A body of 3+Lc is case 3, and 5+Lc has a two-byte Le at
    // the end.
    if (first == 0 || (body != 3 + first && body != 5 + first))
        return std::nullopt;
    apdu.data.assign(b + 3, b + 3 + first);
    if (body == 5 + first) {
        const std::size_t le = (std::size_t(b[3 + first]) << 8) | b[4 + first];
        apdu.hasLe = true;
        apdu.ne = le == 0 ? 65536 : le;
    }
    return apdu;
}

}  // namespace pivcard
