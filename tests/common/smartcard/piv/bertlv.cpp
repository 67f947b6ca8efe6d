/*
 * Encodes and parses BER-TLV byte strings for the virtual card. encodeTlv writes the tag, then the
 * length, then the value. concat joins finished pieces into templates. parseTlvs walks the buffer
 * from the front, one TLV after another, and gives up the whole parse at the first encoding it
 * cannot take.
 */
#include "bertlv.h"

namespace pivcard {

namespace {

// Writes only the tag's significant bytes, big-endian, so a tag takes one to three bytes: 0x7c
// gives 7c, and 0x5fc105 gives 5f c1 05.
void appendTag(Bytes &out, std::uint32_t tag)
{
    if (tag > 0xffff)
        out.push_back(std::uint8_t(tag >> 16));
    if (tag > 0xff)
        out.push_back(std::uint8_t(tag >> 8));
    out.push_back(std::uint8_t(tag));
}

// Short form below 0x80. Up to 0xff the 0x81 form is used, so 200 gives 81 c8. Above that the 0x82
// form is used, so 300 gives 82 01 2c.
void appendLength(Bytes &out, std::size_t length)
{
    if (length < 0x80) {
        out.push_back(std::uint8_t(length));
    } else if (length <= 0xff) {
        out.push_back(0x81);
        out.push_back(std::uint8_t(length));
    } else {
        out.push_back(0x82);
        out.push_back(std::uint8_t(length >> 8));
        out.push_back(std::uint8_t(length));
    }
}

}  // namespace

Bytes encodeTlv(std::uint32_t tag, const Bytes &value)
{
    Bytes out;
    // Six covers the longest header this code writes: three tag bytes plus three length bytes.
    out.reserve(value.size() + 6);
    appendTag(out, tag);
    appendLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::optional<std::vector<Tlv>> parseTlvs(const Bytes &data)
{
    std::vector<Tlv> tlvs;
    std::size_t at = 0;
    // Empty data ends the loop at once and yields an empty list, not a failure.
    while (at < data.size()) {
        Tlv tlv;
        tlv.tag = data[at++];
        // Up to two further tag bytes are read, so three bytes is the longest tag. If a third byte
        // still has bit 8 set, the parse fails at the more == 2 check.
        if ((tlv.tag & 0x1f) == 0x1f) {   // more tag bytes follow while bit 8 is set
            for (int more = 0;; ++more) {
                if (at >= data.size() || more == 2)
                    return std::nullopt;
                const std::uint8_t next = data[at++];
                tlv.tag = (tlv.tag << 8) | next;
                if ((next & 0x80) == 0)
                    break;
            }
        }
        // A tag with no length byte after it is malformed.
        if (at >= data.size())
            return std::nullopt;
        std::size_t length = data[at++];
        if (length == 0x81 || length == 0x82) {
            // Turns 0x81 or 0x82 into one or two length bytes. For example, 82 01 2c gives 0x012c
            // = 300.
            const std::size_t bytes = length - 0x80;
            // Subtracting before comparing cannot wrap, because at never passes data.size().
            if (data.size() - at < bytes)
                return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i)
                length = (length << 8) | data[at++];
        } else if (length >= 0x80) {   // the indefinite form and longer lengths are refused
            return std::nullopt;
        }
        // A length that claims more bytes than remain fails the parse instead of reading past the
        // buffer.
        if (data.size() - at < length)
            return std::nullopt;
        tlv.value.assign(data.begin() + long(at), data.begin() + long(at + length));
        at += length;
        tlvs.push_back(std::move(tlv));
    }
    return tlvs;
}

}  // namespace pivcard
