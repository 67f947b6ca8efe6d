#pragma once
// Signs digests with the private key of one certificate on its token: one login for all of
// them (one PIN entry, the PIN held in locked memory and given again to keys that want it for
// every signature), RSA PKCS#1 v1.5 or PSS, or ECDSA with the signature DER-encoded.
//
// The PIN: a stored PIN of the token is tried first; a stored PIN the token rejects is deleted
// and recorded, never tried again, and the prompt asks instead. A PIN from the prompt with the
// high-risk option ticked is stored once the token has accepted it.

#include "pinpromptclient.h"
#include "storedpins.h"
#include "tokeninventory.h"

#include <string>
#include <vector>

namespace orvane::nativehost {

enum class Padding { Pkcs1, Pss };

struct SignatureBatch {
    std::vector<orvane::pkcs11::Bytes> signatures;
    std::string signatureAlgorithm;   // "RSASSA-PKCS1-v1_5", "RSASSA-PSS" or "ECDSA"
};

class TokenSigner {
public:
    TokenSigner(const KeyCertificate &certificate, StoredPins &storedPins, const orvane::pkcs11::PinPromptClient &prompt,
                orvane::pkcs11::PinPromptDetails promptDetails);

    // Each digest must have the hash's length (checked by the caller). Throws HostFailure.
    SignatureBatch sign(const std::vector<orvane::pkcs11::Bytes> &digests, const std::string &hashAlgorithm,
                        Padding padding);

    // How many times the PIN prompt was started (0 or 1 for one batch, 2 after a rejected stored PIN).
    int promptsStarted() const { return m_promptsStarted; }

private:
    const KeyCertificate &m_certificate;
    StoredPins &m_storedPins;
    const orvane::pkcs11::PinPromptClient &m_prompt;
    orvane::pkcs11::PinPromptDetails m_promptDetails;
    int m_promptsStarted = 0;
};

}  // namespace orvane::nativehost
