/*
 * Classifies PKCS#11 return codes and turns one into a Failure with the host's error code. Only
 * the catch-all case throws a TokenFailure, which keeps the raw code so tokenResultOf can read it
 * back.
 */
#include "tokenfailure.h"

#include <cstdio>

namespace orvane::nativehost {

namespace {

// Codes meaning the token or its session no longer exists.
bool tokenGone(CK_RV rv)
{
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SESSION_HANDLE_INVALID
        || rv == CKR_SESSION_CLOSED || rv == CKR_TOKEN_NOT_RECOGNIZED || rv == CKR_SLOT_ID_INVALID;
}

}  // namespace

std::string ckrText(CK_RV rv)
{
    char text[24];
    // Hex with prefix: rv 160 gives "0xA0"; 24 bytes hold any 64-bit value.
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(rv));
    return text;
}

// Failures that say nothing about the PIN, so a stored PIN is kept on them.
bool isTransportFailure(CK_RV rv)
{
    return tokenGone(rv) || rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_MEMORY || rv == CKR_HOST_MEMORY
        || rv == CKR_CRYPTOKI_NOT_INITIALIZED;
}

bool mayBeLostToken(CK_RV rv)
{
    return rv == CKR_GENERAL_ERROR || rv == CKR_DEVICE_ERROR || rv == CKR_FUNCTION_FAILED;
}

bool isIncorrectPin(CK_RV rv)
{
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE;
}

// CKR_OK for any failure that is not a TokenFailure.
CK_RV tokenResultOf(const Failure &failure)
{
    const auto *tokenFailure = dynamic_cast<const TokenFailure *>(&failure);
    return tokenFailure != nullptr ? tokenFailure->tokenResult() : CKR_OK;
}

void throwTokenFailure(CK_RV rv, const char *step)
{
    // Every path throws; the step name appears only in the unsupported-key and signing-failed
    // messages.
    if (tokenGone(rv))
        throw Failure("PKCS11_TOKEN_REMOVED", "The card or token was removed.");
    if (isIncorrectPin(rv))
        throw Failure("ERR_ORVANE_PIN_INCORRECT", "The token did not accept the PIN.");
    switch (rv) {
    case CKR_FUNCTION_CANCELED:
        throw Failure("ERR_WEBEID_USER_CANCELLED", "PIN entry was cancelled.");
    case CKR_PIN_LOCKED:
    case CKR_PIN_EXPIRED:
        throw Failure("ERR_ORVANE_PIN_LOCKED", "The PIN of the card or token is locked.");
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
        throw Failure("ERR_ORVANE_CARD_UNSUPPORTED", std::string("The key cannot make this signature (") + step
                                                         + ' ' + ckrText(rv) + ").");
    default:
        throw TokenFailure("ERR_ORVANE_SIGNING_FAILED",
                           std::string("The token refused to sign (") + step + ' ' + ckrText(rv) + ").", rv);
    }
}

}  // namespace orvane::nativehost
