#pragma once
// The records the CNG host lists and signs with, shared by the commands, the JSON writers and
// the key store layer.

#include "bytes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::cnghost {

using Bytes = orvane::pkcs11::Bytes;

// keySpec of a key reached through the modern key API (CNG on Windows, PKCS#11 here).
constexpr std::uint32_t kModernKeySpec = 0xFFFFFFFFu;

struct CertificateRecord {
    std::string thumbprintHex;   // lower-case hex SHA-256 of the DER
    std::string subject;
    std::string issuer;
    std::string providerName;
    std::string containerName;
    std::string keyAlgorithm;
    std::uint32_t keySpec = kModernKeySpec;
    bool smartcardLike = false;
    Bytes der;
};

struct ListResult {
    bool ok = false;
    std::string errorCode;
    std::string errorMessage;
    std::vector<CertificateRecord> certificates;
};

struct SignRequest {
    std::string certificateThumbprintHex;
    std::string hashFunction = "SHA-256";
    Bytes digest;
};

struct SignResult {
    bool ok = false;
    std::string errorCode;
    std::string errorMessage;
    std::string certificateThumbprintHex;
    std::string hashFunction;
    std::string keyAlgorithm;
    Bytes signature;
};

}  // namespace orvane::cnghost
