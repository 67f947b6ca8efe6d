#pragma once
// DER DigestInfo prefixes for RSA PKCS#1 v1.5 signatures over a precomputed digest: the
// digest follows the prefix.

#include "bytes.h"

#include <string>

namespace orvane::pkcs11 {

// The prefix for "SHA-256", "SHA-384" or "SHA-512"; empty for any other name.
Bytes digestInfoPrefix(const std::string &hashFunction);

}  // namespace orvane::pkcs11
