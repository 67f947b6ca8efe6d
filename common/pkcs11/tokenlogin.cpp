/*
 * Logs a user in through the token's module on the caller's session, with the PIN pad or with a
 * PIN fetched from the caller's source and then kept, and logs out on destruction only after a
 * user login that this object made itself.
 */
#include "tokenlogin.h"

namespace orvane::pkcs11 {

TokenLogin::TokenLogin(const Token &token, Session &session, PinSource pinSource)
    : m_token(token), m_session(session), m_pinSource(std::move(pinSource))
{
}

TokenLogin::~TokenLogin()
{
    if (m_loggedIn)
        m_token.module->C_Logout(m_session.handle());
}

CK_RV TokenLogin::logIn(CK_USER_TYPE userType)
{
    CK_RV rv;
    if (m_token.hasPinPad()) {
        rv = m_token.module->C_Login(m_session.handle(), userType, nullptr, 0);
    } else {
        if (!m_pin && m_pinSource)
            m_pin = m_pinSource();
        if (!m_pin)
            return CKR_FUNCTION_CANCELED;
        rv = m_token.module->C_Login(m_session.handle(), userType, m_pin->data(), m_pin->size());
    }
    // Counts as success but leaves m_loggedIn false, so the destructor does not end a login it did
    // not make.
    if (rv == CKR_USER_ALREADY_LOGGED_IN)
        return CKR_OK;
    if (rv == CKR_OK && userType == CKU_USER)
        m_loggedIn = true;
    return rv;
}

}  // namespace orvane::pkcs11
