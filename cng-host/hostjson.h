#pragma once
// The CNG host's JSON texts, written byte for byte without a JSON library: the list result,
// the sign result, the error payload and the fixed lines of the command line.

#include "certificaterecord.h"

#include <string>
#include <string_view>

namespace orvane::cnghost {

inline constexpr std::string_view kHostVersion = "0.1.0-s39";
inline constexpr std::string_view kReadyLine =
    "{\"component\":\"orvane-cng-host\",\"version\":\"0.1.0-s39\",\"signingDomain\":true,\"status\":\"ready\","
    "\"note\":\"Host process handles Windows CurrentUser MY smart-card/CNG certificate enumeration and signing.\"}";
inline constexpr std::string_view kSignOnceInvalidHexLine =
    "{\"ok\":false,\"errorCode\":\"cng.invalid_data_hex\",\"errorMessage\":\"data hex is invalid\"}";

std::string listJson(const ListResult &result);
std::string signResultJson(const SignResult &result);
std::string errorPayloadJson(std::string_view code, std::string_view message);

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string lowerHex(const Bytes &bytes);
// Even length, pairs of hex digits of either case, nothing else; "" decodes to no bytes.
bool decodeHex(std::string_view text, Bytes *out);
// "0x" and the code in upper-case hex without leading zeros: the error text of platform failures.
std::string errorCodeText(unsigned long code);

}  // namespace orvane::cnghost
