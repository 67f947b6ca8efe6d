#pragma once
// The user's login to a card or token for one command of the native host, with the rules that
// keep a stored PIN from ever costing the user a try they did not choose to spend:
//
// - A stored PIN is presented only while the token's PIN counter is untouched: its flags are
//   read fresh (C_GetTokenInfo) just before, and CKF_USER_PIN_COUNT_LOW, _FINAL_TRY or _LOCKED
//   (or flags that cannot be read) keep it back; the prompt asks instead.
// - It is presented at most once per run, so never again for a later item of a batch.
// - Any refusal of it that is not a transport failure deletes it and records the refusal
//   (StoredPins::reject); after a wrong-PIN refusal the prompt asks, any other refusal ends the
//   command with its code.
// - Once the token accepts a PIN from the prompt, a stored PIN that differs from it is stale and
//   goes the same way; with the high-risk option ticked the accepted PIN is stored instead.
// - The prompt is told when the token reports that few tries are left.
// - A token whose PIN is locked is refused at once: no PIN is presented, no prompt is shown.
//
// Threading: one object per command, on the host's one thread. Failures: thrown as Failure.

#include "pinpromptclient.h"
#include "storedpins.h"
#include "tokenlogin.h"

#include <memory>

namespace orvane::nativehost {

class SigningLogin {
public:
    // `promptsStarted` counts each start of the PIN prompt.
    SigningLogin(const orvane::pkcs11::Token &token, orvane::pkcs11::Session &session, StoredPins &storedPins,
                 const orvane::pkcs11::PinPromptClient &prompt, orvane::pkcs11::PinPromptDetails promptDetails,
                 int *promptsStarted);

    bool isLoggedIn() const { return m_login.isLoggedIn(); }

    // Logs the user in (CKU_USER). Throws Failure.
    void logInUser();
    // The login a key that wants the PIN for each signature needs before each one
    // (CKU_CONTEXT_SPECIFIC), with the PIN already held. Throws Failure.
    void logInForSignature();

private:
    enum class PinOrigin { None, Stored, Prompt };

    void logIn(CK_USER_TYPE userType);
    std::unique_ptr<orvane::ipc::LockedSecretBuffer> nextPin();
    std::unique_ptr<orvane::ipc::LockedSecretBuffer> askThePrompt(bool fewTriesLeft);
    void refuseStoredPin(CK_RV rv);
    void afterUserLogin();

    const orvane::pkcs11::Token &m_token;
    StoredPins &m_storedPins;
    const orvane::pkcs11::PinPromptClient &m_prompt;
    orvane::pkcs11::PinPromptDetails m_promptDetails;
    orvane::pkcs11::TokenLogin m_login;

    QString m_storedName;
    bool m_storedLoaded = false;
    std::unique_ptr<orvane::ipc::LockedSecretBuffer> m_storedPin;   // kept to compare, never presented twice
    bool m_storedPresented = false;
    PinOrigin m_heldPin = PinOrigin::None;
    bool m_keepRequested = false;
    std::string m_promptFailure;   // why the prompt could not be started, when it could not
    int *m_promptsStarted;
};

}  // namespace orvane::nativehost
