#pragma once
// The key store on Linux: PKCS#11 through p11-kit, every module registered for the user
// (OpenSC for cards and tokens, SoftHSM2 in tests), loaded afresh for each command.
//
// A certificate counts as having a private key when the token shows a private key object with
// the same CKA_ID. While a token that asks for a login hides private objects, a public key
// object with that CKA_ID stands for it, and signing checks after login that the private key
// is there. A certificate with neither is not listed, and signing with it fails before any PIN
// is asked for. Listing never logs in. Signing logs in when the token asks for it: through the
// token's PIN pad when it has a protected authentication path, else with a PIN from the PIN
// prompt, and logs out again afterwards.

#include "keystore.h"
#include "pinpromptclient.h"

namespace orvane::cnghost {

class Pkcs11KeyStore : public KeyStore {
public:
    StoreListing certificatesWithKeys() override;
    SignResult signDigest(const SignRequest &request) override;

private:
    orvane::pkcs11::PinPromptClient m_pinPrompt{"cng-host", "ORVANE_CNG_PIN_PROMPT"};
};

}  // namespace orvane::cnghost
