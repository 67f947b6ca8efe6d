#pragma once
// How a PKCS#11 result code of a card or token becomes the host's coded failure (orvane::Failure,
// as a TokenFailure that keeps the result), and which codes say that the token could not be
// reached rather than that it refused.

#include "failure.h"

#include <p11-kit/pkcs11.h>

#include <string>
#include <utility>

namespace orvane::nativehost {

// "0x" and the code in upper-case hexadecimal.
std::string ckrText(CK_RV rv);

// The token went away or could not be talked to: such a result says nothing about a PIN.
bool isTransportFailure(CK_RV rv);

// The token refused the PIN itself (wrong, malformed or of a length it does not take).
bool isIncorrectPin(CK_RV rv);

// A result that may only mean the card left its reader while the call was under way (the
// reader's transmission failed before the reader reported the card gone).
bool mayBeLostToken(CK_RV rv);

// A failure of a call to the token: the coded failure with the PKCS#11 result it comes from.
class TokenFailure : public Failure {
public:
    TokenFailure(std::string code, std::string message, CK_RV tokenResult)
        : Failure(std::move(code), std::move(message)), m_tokenResult(tokenResult)
    {
    }
    CK_RV tokenResult() const { return m_tokenResult; }

private:
    CK_RV m_tokenResult;
};

// The PKCS#11 result a failure comes from; CKR_OK when it is not a token call's.
CK_RV tokenResultOf(const Failure &failure);

// Throws the TokenFailure for `rv`; `step` names the call in the message.
[[noreturn]] void throwTokenFailure(CK_RV rv, const char *step);

}  // namespace orvane::nativehost
