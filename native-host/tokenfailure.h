#pragma once
// How a PKCS#11 result code of a card or token becomes the host's coded failure (HostFailure),
// and which codes say that the token could not be reached rather than that it refused.

#include <p11-kit/pkcs11.h>

#include <string>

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

// Throws the HostFailure for `rv` (carrying `rv`); `step` names the call in the message.
[[noreturn]] void throwTokenFailure(CK_RV rv, const char *step);

}  // namespace orvane::nativehost
