/*
 * Holds the fixed driver table and picks a card's driver by the longest ATR prefix that its
 * hexadecimal ATR starts with; the table from cardDriverTable() is passed with each ATR to
 * findCardDriver().
 */
#include "carddriver.h"

namespace orvane::smartcard {

std::vector<CardDriver> cardDriverTable()
{
    return {
        {"lt-eid-mtcos-masktech",
         "Lithuanian eID (MTCOS Pro 2.6 / MaskTech)",
         "Orvane ridvo-core native driver (Project Vunmar RE)",
         {"3b9d188131fc358031c0694d54434f53", "3b9d1881"},
         {"a000000063504b43532d3135"},
         0,
         0x101},
        {kSigningTokenDriverId,
         "RC Bit4id TokenME EVO II",
         "RC + Bit4id token profile",
         {"3b9f", "3bff9600008131", "3bff1800008131fe45006b150c03020101014234"},
         {"a000000063504b43532d3135"},
         1,
         1},
    };
}

const CardDriver *findCardDriver(const std::vector<CardDriver> &drivers, const std::string &atrHex)
{
    const CardDriver *best = nullptr;
    std::size_t bestLength = 0;
    for (const CardDriver &driver : drivers) {
        // An ATR starting with the first entry's 32-digit prefix also starts with its 8-digit one:
        // the 8-digit match is taken first and then replaced by the longer one. An ATR shorter
        // than a prefix never matches that prefix.
        for (const std::string &prefix : driver.atrPrefixes) {
            // Strictly longer only: on a tie the earlier entry keeps the match.
            if (prefix.size() > bestLength && atrHex.compare(0, prefix.size(), prefix) == 0) {
                best = &driver;
                bestLength = prefix.size();
            }
        }
    }
    // Null for an empty table or when no prefix matches.
    return best;
}

std::string toLowerHex(const unsigned char *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace orvane::smartcard
