#pragma once
// What the hosts need to know about one X.509 certificate, read from its DER with OpenSSL:
// display names, public-key algorithm, key usage and validity.

#include "bytes.h"

#include <ctime>
#include <optional>
#include <string>

namespace orvane::pkcs11 {

class CertificateDetails {
public:
    // Nothing when the DER does not parse as a certificate.
    static std::optional<CertificateDetails> fromDer(const Bytes &der);

    // Simple display names: the common name, else the organisational unit, else the
    // organisation, else the e-mail address (the emailAddress attribute, then an rfc822Name of
    // the subject's or issuer's alternative name), else the first attribute; empty when there
    // is none of these. UTF-8.
    std::string subject;
    std::string issuer;
    // "RSA", "EC", the dotted OID of another algorithm, or "unknown".
    std::string keyAlgorithm = "unknown";
    // The first byte of the key-usage bit string, when the extension is present.
    std::optional<unsigned char> keyUsageFirstByte;
    std::time_t notBefore = 0;
    std::time_t notAfter = 0;

    // No key-usage extension, or one with the digital-signature (0x80) or non-repudiation
    // (0x40) bit.
    bool allowsSigning() const { return !keyUsageFirstByte || *keyUsageFirstByte >= 0x40; }
    // The key-usage extension names non-repudiation (0x40) / digital signature (0x80); a
    // certificate without the extension names neither.
    bool namesNonRepudiation() const { return keyUsageFirstByte && (*keyUsageFirstByte & 0x40) != 0; }
    bool namesDigitalSignature() const { return keyUsageFirstByte && (*keyUsageFirstByte & 0x80) != 0; }
    bool isValidAt(std::time_t when) const { return notBefore <= when && when <= notAfter; }
    // notAfter as "YYYY-MM-DD" (UTC).
    std::string validToDate() const;
};

}  // namespace orvane::pkcs11
