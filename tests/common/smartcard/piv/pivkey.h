#pragma once
// A private key in a PIV key slot and the one operation GENERAL AUTHENTICATE does with it:
// the raw RSA private operation on a 256-byte block (RSA 2048, algorithm 07), or ECDSA over a
// 32-byte hash (P-256, algorithm 11) answered as a DER ECDSA-Sig-Value. OpenSSL underneath.
// Refusals (a block or hash of the wrong size, a block not below the modulus) are no result.

#include "bertlv.h"

#include <memory>
#include <optional>
#include <string>

struct evp_pkey_st;

namespace pivcard {

class PivKey {
public:
    static constexpr std::uint8_t kRsa2048 = 0x07;
    static constexpr std::uint8_t kEccP256 = 0x11;

    // The key from a PKCS#8 DER file; nothing (with `error` set) when it cannot be read or is
    // neither RSA 2048 nor P-256.
    static std::unique_ptr<PivKey> load(const std::string &path, std::string *error);
    ~PivKey();
    PivKey(const PivKey &) = delete;
    PivKey &operator=(const PivKey &) = delete;

    std::uint8_t algorithm() const { return m_algorithm; }
    std::optional<Bytes> authenticate(const Bytes &challenge) const;

private:
    PivKey(evp_pkey_st *key, std::uint8_t algorithm) : m_key(key), m_algorithm(algorithm) {}
    std::optional<Bytes> rsaPrivateOperation(const Bytes &block) const;
    std::optional<Bytes> ecdsaSign(const Bytes &hash) const;

    evp_pkey_st *m_key;
    std::uint8_t m_algorithm;
};

}  // namespace pivcard
