#pragma once
// Signs digests with the private key of one certificate on its token: one login for all of
// them (one PIN entry, the PIN held in locked memory and given again to keys that want it for
// every signature), RSA PKCS#1 v1.5 or PSS, or ECDSA with the signature DER-encoded.
//
// The PIN comes from SigningLogin (signinglogin.h): a stored PIN only while the token's PIN
// counter is untouched and at most once, else the prompt.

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

    // Each digest must have the hash's length (checked by the caller). Throws Failure; for a
    // batch command its message names the item that failed ("at digests[3] of 25").
    SignatureBatch sign(const std::vector<orvane::pkcs11::Bytes> &digests, const std::string &hashAlgorithm,
                        Padding padding, bool batchCommand = false);

    // How many times the PIN prompt was started (0 or 1 for one batch), also after a failure.
    int promptsStarted() const { return m_promptsStarted; }

private:
    const KeyCertificate &m_certificate;
    StoredPins &m_storedPins;
    const orvane::pkcs11::PinPromptClient &m_prompt;
    orvane::pkcs11::PinPromptDetails m_promptDetails;
    int m_promptsStarted = 0;
};

}  // namespace orvane::nativehost
