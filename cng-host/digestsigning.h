#pragma once
// Checks a sign request and hands it to the key store.

#include "certificaterecord.h"
#include "keystore.h"

#include <cstddef>
#include <string_view>

namespace orvane::cnghost {

// 32, 48 or 64 for "SHA-256", "SHA-384", "SHA-512" (exactly these names), 0 for anything else.
std::size_t digestSizeFor(std::string_view hashFunction);

SignResult signDigest(KeyStore &store, const SignRequest &request);

}  // namespace orvane::cnghost
