#pragma once
// The certificate and key store the CNG host lists and signs from.
//
// Windows (planned): the CurrentUser "MY" store through CryptoAPI (CertOpenStore,
// CertEnumCertificatesInStore, the key-provider property for provider, container and key spec)
// and signing through CryptAcquireCertificatePrivateKey with NCryptSignHash for CNG keys or
// CryptCreateHash/CryptSetHashParam/CryptSignHashW (bytes reversed) for CryptoAPI keys; the
// provider shows its own PIN dialog.
// Linux: PKCS#11 through p11-kit, every module registered for the user (pkcs11keystore.h).

#include "certificaterecord.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane::cnghost {

// A certificate that has a private key, as the store reports it.
struct StoredCertificate {
    Bytes der;
    std::string providerName;
    std::string containerName;
    std::uint32_t keySpec = kModernKeySpec;
};

struct StoreListing {
    bool opened = false;
    std::string errorText;                    // "0x..." when the store could not be opened
    std::vector<StoredCertificate> certificates;   // store order
};

class KeyStore {
public:
    virtual ~KeyStore() = default;

    // Every certificate with a matching private key, unfiltered otherwise. Never asks for a PIN.
    virtual StoreListing certificatesWithKeys() = 0;

    // Finds the certificate by SHA-256 thumbprint (request text in any case) and signs the
    // digest with its private key. The request has been checked already: the thumbprint is
    // non-empty, the hash function is one of the three names and the digest has its length.
    // Fills the result, including the descriptive fields once the key has been acquired.
    virtual SignResult signDigest(const SignRequest &request) = 0;
};

// The store of this platform.
std::unique_ptr<KeyStore> createPlatformKeyStore();

}  // namespace orvane::cnghost
