#pragma once
// Logs the user in on a token for one piece of work and out again when it is done (only when
// this object logged in). The PIN comes from a source the caller gives (the PIN prompt, or a
// stored PIN) and is held in locked memory until the login ends, so keys that want the PIN
// again for each signature (CKA_ALWAYS_AUTHENTICATE) get it without a second prompt.

#include "lockedsecretbuffer.h"
#include "session.h"
#include "token.h"

#include <functional>
#include <memory>

namespace orvane::pkcs11 {

class TokenLogin {
public:
    // Returns the PIN, or nothing when none was given (cancelled, no prompt).
    using PinSource = std::function<std::unique_ptr<orvane::ipc::LockedSecretBuffer>()>;

    TokenLogin(const Token &token, Session &session, PinSource pinSource);
    ~TokenLogin();
    TokenLogin(const TokenLogin &) = delete;
    TokenLogin &operator=(const TokenLogin &) = delete;

    bool isLoggedIn() const { return userLoggedIn(m_token, m_session); }

    // CKR_OK when logged in (or already was); CKR_FUNCTION_CANCELED when no PIN was given.
    // Through the token's PIN pad when it has a protected authentication path; otherwise with
    // the held PIN, asking the source for one first when none is held.
    CK_RV logIn(CK_USER_TYPE userType);

    // The held PIN (null when none): after a successful login, the PIN the token accepted.
    const orvane::ipc::LockedSecretBuffer *pin() const { return m_pin.get(); }
    // Wipes the held PIN, so the next logIn asks the source again.
    void forgetPin() { m_pin.reset(); }

private:
    const Token &m_token;
    Session &m_session;
    PinSource m_pinSource;
    std::unique_ptr<orvane::ipc::LockedSecretBuffer> m_pin;   // wiped and unlocked when the login ends
    bool m_loggedIn = false;
};

}  // namespace orvane::pkcs11
