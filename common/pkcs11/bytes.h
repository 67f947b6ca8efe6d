#pragma once
// Byte strings of the PKCS#11 layer: DER encodings, CKA_ID values, digests and signatures.

#include <vector>

namespace orvane::pkcs11 {

using Bytes = std::vector<unsigned char>;

}  // namespace orvane::pkcs11
