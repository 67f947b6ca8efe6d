#pragma once
// The certificates with private keys on every present, initialised token of the loaded
// modules (module and slot order), and the choice of the signing or authentication
// certificate among them.
//
// Signing: the first certificate whose key usage names non-repudiation, else the first whose
// key usage allows a digital signature (a certificate without the key-usage extension allows
// it). Authentication: the first whose key usage names digital signature but not
// non-repudiation, else the signing one. A thumbprint, when given, picks the certificate
// instead (lower-case hex SHA-256 of the DER, any letter case).

#include "bytes.h"
#include "certificatedetails.h"
#include "loadedmodules.h"
#include "token.h"

#include <string>
#include <vector>

namespace orvane::nativehost {

struct KeyCertificate {
    orvane::pkcs11::Token token;
    orvane::pkcs11::Bytes der;
    orvane::pkcs11::Bytes id;
    orvane::pkcs11::CertificateDetails details;
    std::string thumbprint;   // lower-case hex SHA-256 of der
};

struct TokenInventory {
    int middlewareModules = 0;   // loaded modules other than p11-kit's trust store
    int tokens = 0;              // present, initialised tokens
    std::vector<KeyCertificate> certificates;
};

enum class KeyRole { Signing, Authentication };

TokenInventory readInventory(const orvane::pkcs11::LoadedModules &modules);

// The certificate for the role, or the one with the thumbprint. Throws Failure:
// ERR_ORVANE_MIDDLEWARE_MISSING, PKCS11_TOKEN_NOT_PRESENT, ERR_ORVANE_NO_SIGNING_CERTIFICATE or
// ERR_ORVANE_NO_AUTHENTICATION_CERTIFICATE.
const KeyCertificate &chooseCertificate(const TokenInventory &inventory, KeyRole role, const std::string &thumbprint);

}  // namespace orvane::nativehost
