#pragma once
// The table of smart-card drivers the presence detection knows, and the lookup of a card's
// driver by its answer-to-reset. Plain C++, shared by the app and orvane-sign-mw-cli.

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::smartcard {

// The id of the signing token that must be activated before it carries a certificate.
inline constexpr char kSigningTokenDriverId[] = "rc-bit4id-tokenme-evo-ii";

struct CardDriver {
    std::string id;                        // stable identifier
    std::string name;                      // display name
    std::string description;
    std::vector<std::string> atrPrefixes;  // lower-case hexadecimal
    std::vector<std::string> aids;         // hexadecimal application identifiers
    // Two values carried with the record; the detection does not read them.
    std::uint32_t firstValue = 0;
    std::uint32_t secondValue = 0;
};

// A fresh table, in matching order.
std::vector<CardDriver> cardDriverTable();

// The driver whose ATR prefix is the longest one `atrHex` (lower-case) starts with; on equal
// length the earlier driver and prefix in table order wins. Null when nothing matches.
const CardDriver *findCardDriver(const std::vector<CardDriver> &drivers, const std::string &atrHex);

// Bytes as lower-case hexadecimal, two digits per byte.
std::string toLowerHex(const unsigned char *bytes, std::size_t size);

}  // namespace orvane::smartcard
