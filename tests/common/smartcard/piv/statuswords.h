#pragma once
// The status words the virtual PIV card answers with (ISO/IEC 7816-4 as the PIV card
// application uses them). Constants only.

#include <cstdint>

namespace pivcard::sw {

constexpr std::uint16_t kSuccess = 0x9000;
constexpr std::uint16_t kMoreData = 0x6100;               // low byte: bytes left (00: 256 or more)
constexpr std::uint16_t kVerificationFailed = 0x63c0;     // low nibble: tries left
constexpr std::uint16_t kWrongLength = 0x6700;
constexpr std::uint16_t kSecureMessagingNotSupported = 0x6882;
constexpr std::uint16_t kLastCommandOfChainExpected = 0x6883;
constexpr std::uint16_t kChainingNotSupported = 0x6884;
constexpr std::uint16_t kSecurityStatusNotSatisfied = 0x6982;
constexpr std::uint16_t kAuthenticationMethodBlocked = 0x6983;
constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;
constexpr std::uint16_t kIncorrectData = 0x6a80;
constexpr std::uint16_t kNotFound = 0x6a82;               // data object or application
constexpr std::uint16_t kNotEnoughMemory = 0x6a84;
constexpr std::uint16_t kIncorrectP1P2 = 0x6a86;
constexpr std::uint16_t kReferenceNotFound = 0x6a88;      // key or PIN reference
constexpr std::uint16_t kInsNotSupported = 0x6d00;
constexpr std::uint16_t kClaNotSupported = 0x6e00;

}  // namespace pivcard::sw
