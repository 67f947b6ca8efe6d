#include "signinglogin.h"

#include "failure.h"
#include "tokenfailure.h"

#include <openssl/crypto.h>

namespace orvane::nativehost {

using namespace orvane::pkcs11;
using orvane::ipc::LockedSecretBuffer;

namespace {

// What the token's flags say about its PIN counter at this moment.
struct PinCounter {
    bool known = false;          // the flags could be read
    bool locked = false;         // CKF_USER_PIN_LOCKED
    bool fewTriesLeft = false;   // CKF_USER_PIN_COUNT_LOW or CKF_USER_PIN_FINAL_TRY

    // Nothing says a try was lost since the last good login: the one state a stored PIN may
    // be presented in.
    bool untouched() const { return known && !locked && !fewTriesLeft; }

    static PinCounter of(const Token &token)
    {
        PinCounter counter;
        const std::optional<CK_FLAGS> flags = currentTokenFlags(token);
        if (!flags)
            return counter;
        counter.known = true;
        counter.locked = (*flags & CKF_USER_PIN_LOCKED) != 0;
        counter.fewTriesLeft = (*flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY)) != 0;
        return counter;
    }
};

std::unique_ptr<LockedSecretBuffer> copyOf(const LockedSecretBuffer &pin)
{
    auto copy = std::make_unique<LockedSecretBuffer>(pin.size());
    copy->assign(pin.data(), pin.size());
    return copy;
}

bool samePin(const LockedSecretBuffer &a, const LockedSecretBuffer &b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

[[noreturn]] void throwLocked()
{
    throwTokenFailure(CKR_PIN_LOCKED, "login");
}

}  // namespace

SigningLogin::SigningLogin(const Token &token, Session &session, StoredPins &storedPins, const PinPromptClient &prompt,
                           PinPromptDetails promptDetails, int *promptsStarted)
    : m_token(token),
      m_storedPins(storedPins),
      m_prompt(prompt),
      m_promptDetails(std::move(promptDetails)),
      m_login(token, session, [this] { return nextPin(); }),
      m_promptsStarted(promptsStarted)
{
}

void SigningLogin::logInUser()
{
    if (PinCounter::of(m_token).locked)
        throwLocked();
    logIn(CKU_USER);
    afterUserLogin();
}

void SigningLogin::logInForSignature()
{
    logIn(CKU_CONTEXT_SPECIFIC);
}

void SigningLogin::logIn(CK_USER_TYPE userType)
{
    // A held stored PIN goes to the token again only while the counter is still untouched.
    if (m_heldPin == PinOrigin::Stored && !PinCounter::of(m_token).untouched()) {
        m_login.forgetPin();
        m_heldPin = PinOrigin::None;
    }
    CK_RV rv = m_login.logIn(userType);
    if (rv != CKR_OK && m_heldPin == PinOrigin::Stored) {
        refuseStoredPin(rv);
        rv = m_login.logIn(userType);   // the prompt asks now: the stored PIN was presented
    }
    if (rv == CKR_FUNCTION_CANCELED && !m_promptFailure.empty())
        throw Failure("ERR_ORVANE_PIN_PROMPT_UNAVAILABLE",
                      "The PIN prompt could not be started (" + m_promptFailure + ").");
    if (rv != CKR_OK)
        throwTokenFailure(rv, "login");
}

std::unique_ptr<LockedSecretBuffer> SigningLogin::nextPin()
{
    const PinCounter counter = PinCounter::of(m_token);
    if (counter.locked)
        throwLocked();
    if (!m_storedLoaded) {
        m_storedLoaded = true;
        m_storedName = m_storedPins.nameFor(m_token.serial, m_token.label, false);
        m_storedPin = m_storedPins.load(m_storedName);
    }
    if (m_storedPin && !m_storedPresented && counter.untouched()) {
        m_storedPresented = true;
        m_heldPin = PinOrigin::Stored;
        return copyOf(*m_storedPin);
    }
    return askThePrompt(counter.fewTriesLeft);
}

std::unique_ptr<LockedSecretBuffer> SigningLogin::askThePrompt(bool fewTriesLeft)
{
    m_promptDetails.fewTriesLeft = fewTriesLeft;
    ++*m_promptsStarted;
    PinAnswer answer = m_prompt.askForPin(m_promptDetails);
    m_keepRequested = answer.highRiskRequested;
    m_promptFailure = answer.outcome == PinAnswer::Outcome::Unavailable ? answer.failure : std::string();
    m_heldPin = answer.pin ? PinOrigin::Prompt : PinOrigin::None;
    return std::move(answer.pin);
}

void SigningLogin::refuseStoredPin(CK_RV rv)
{
    m_login.forgetPin();
    m_heldPin = PinOrigin::None;
    // A token that could not be reached said nothing about the PIN: it stays stored.
    if (isTransportFailure(rv))
        throwTokenFailure(rv, "login");
    m_storedPins.reject(m_storedName);
    m_storedPin.reset();
    if (!isIncorrectPin(rv))
        throwTokenFailure(rv, "login");
}

void SigningLogin::afterUserLogin()
{
    if (m_heldPin != PinOrigin::Prompt || m_login.pin() == nullptr)
        return;
    // The token has one user PIN: a stored one that differs from the PIN it just accepted is stale.
    const bool stale = m_storedPin && !samePin(*m_storedPin, *m_login.pin());
    const bool kept = m_keepRequested
        && m_storedPins.save(m_storedPins.nameFor(m_token.serial, m_token.label, true), *m_login.pin());
    if (stale && !kept)
        m_storedPins.reject(m_storedName);
    m_storedPin.reset();
}

}  // namespace orvane::nativehost
