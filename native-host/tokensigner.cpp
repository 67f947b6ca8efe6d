#include "tokensigner.h"

#include "digestinfo.h"
#include "hostfailure.h"
#include "objectaccess.h"
#include "session.h"
#include "tokenlogin.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <cstdio>
#include <optional>

namespace orvane::nativehost {

using namespace orvane::pkcs11;
using orvane::ipc::LockedSecretBuffer;

namespace {

std::string rvText(CK_RV rv)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(rv));
    return text;
}

bool tokenGone(CK_RV rv)
{
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SESSION_HANDLE_INVALID
        || rv == CKR_SESSION_CLOSED || rv == CKR_TOKEN_NOT_RECOGNIZED || rv == CKR_SLOT_ID_INVALID;
}

[[noreturn]] void throwFor(CK_RV rv, const char *step)
{
    if (tokenGone(rv))
        throw HostFailure("PKCS11_TOKEN_REMOVED", "The card or token was removed.");
    switch (rv) {
    case CKR_FUNCTION_CANCELED:
        throw HostFailure("ERR_WEBEID_USER_CANCELLED", "PIN entry was cancelled.");
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
        throw HostFailure("ERR_ORVANE_PIN_INCORRECT", "The token did not accept the PIN.");
    case CKR_PIN_LOCKED:
    case CKR_PIN_EXPIRED:
        throw HostFailure("ERR_ORVANE_PIN_LOCKED", "The PIN of the card or token is locked.");
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
        throw HostFailure("ERR_ORVANE_CARD_UNSUPPORTED", std::string("The key cannot make this signature (") + step
                                                             + ' ' + rvText(rv) + ").");
    default:
        throw HostFailure("ERR_ORVANE_SIGNING_FAILED", std::string("The token refused to sign (") + step + ' '
                                                           + rvText(rv) + ").");
    }
}

CK_MECHANISM_TYPE hashMechanism(const std::string &hash)
{
    return hash == "SHA-512" ? CKM_SHA512 : hash == "SHA-384" ? CKM_SHA384 : CKM_SHA256;
}

CK_RSA_PKCS_MGF_TYPE mgfFor(const std::string &hash)
{
    return hash == "SHA-512" ? CKG_MGF1_SHA512 : hash == "SHA-384" ? CKG_MGF1_SHA384 : CKG_MGF1_SHA256;
}

// r||s (each half the length) as the DER ECDSA-Sig-Value OpenSSL and X.509 tools expect.
Bytes ecdsaDer(const Bytes &raw)
{
    if (raw.empty() || raw.size() % 2 != 0)
        throw HostFailure("ERR_ORVANE_SIGNING_FAILED", "The token returned a malformed ECDSA signature.");
    const int half = int(raw.size() / 2);
    ECDSA_SIG *signature = ECDSA_SIG_new();
    BIGNUM *r = BN_bin2bn(raw.data(), half, nullptr);
    BIGNUM *s = BN_bin2bn(raw.data() + half, half, nullptr);
    Bytes der;
    if (signature != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(signature, r, s) == 1) {
        r = s = nullptr;
        const int size = i2d_ECDSA_SIG(signature, nullptr);
        if (size > 0) {
            der.resize(std::size_t(size));
            unsigned char *cursor = der.data();
            i2d_ECDSA_SIG(signature, &cursor);
        }
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(signature);
    if (der.empty())
        throw HostFailure("ERR_ORVANE_SIGNING_FAILED", "The ECDSA signature could not be encoded.");
    return der;
}

}  // namespace

TokenSigner::TokenSigner(const KeyCertificate &certificate, StoredPins &storedPins, const PinPromptClient &prompt,
                         PinPromptDetails promptDetails)
    : m_certificate(certificate), m_storedPins(storedPins), m_prompt(prompt), m_promptDetails(std::move(promptDetails))
{
}

SignatureBatch TokenSigner::sign(const std::vector<Bytes> &digests, const std::string &hashAlgorithm, Padding padding)
{
    const Token &token = m_certificate.token;
    SignatureBatch batch;
    const std::string &algorithm = m_certificate.details.keyAlgorithm;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_RSA_PKCS_PSS_PARAMS pss = {hashMechanism(hashAlgorithm), mgfFor(hashAlgorithm), 0};
    const bool ec = algorithm == "EC";
    if (algorithm == "RSA" && padding == Padding::Pss) {
        pss.sLen = digests.empty() ? 32 : digests.front().size();
        mechanism = {CKM_RSA_PKCS_PSS, &pss, sizeof pss};
        batch.signatureAlgorithm = "RSASSA-PSS";
    } else if (algorithm == "RSA") {
        batch.signatureAlgorithm = "RSASSA-PKCS1-v1_5";
    } else if (ec) {
        mechanism.mechanism = CKM_ECDSA;
        batch.signatureAlgorithm = "ECDSA";
    } else {
        throw HostFailure("ERR_ORVANE_CARD_UNSUPPORTED", "Only RSA and EC keys are supported, not " + algorithm + '.');
    }

    Session session(token.module, token.slot);
    if (!session.isOpen())
        throwFor(session.openResult(), "opening a session");
    const std::optional<KeyEvidence> evidence = keyEvidence(token, session, m_certificate.id);
    if (!evidence)
        throw HostFailure("ERR_ORVANE_NO_SIGNING_CERTIFICATE", "The certificate's private key is not on the token.");
    std::optional<CK_OBJECT_HANDLE> key;
    if (evidence->isPrivateKey)
        key = evidence->object;

    // Where the PIN comes from: the stored PIN once, then the prompt.
    const QString storedName = m_storedPins.nameFor(token.serial, token.label, false);
    bool storedTried = false;
    bool fromStore = false;
    bool keepRequested = false;
    TokenLogin login(token, session, [&]() -> std::unique_ptr<LockedSecretBuffer> {
        if (!storedTried) {
            storedTried = true;
            if (std::unique_ptr<LockedSecretBuffer> stored = m_storedPins.load(storedName)) {
                fromStore = true;
                return stored;
            }
        }
        fromStore = false;
        ++m_promptsStarted;
        PinAnswer answer = m_prompt.askForPin(m_promptDetails);
        keepRequested = answer.highRiskRequested;
        return std::move(answer.pin);
    });

    if ((token.loginRequired() || !key) && !login.isLoggedIn()) {
        if (token.pinLocked())
            throwFor(CKR_PIN_LOCKED, "login");
        CK_RV rv = login.logIn(CKU_USER);
        if (fromStore && (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE)) {
            m_storedPins.reject(storedName);
            login.forgetPin();
            rv = login.logIn(CKU_USER);
        }
        if (rv != CKR_OK)
            throwFor(rv, "login");
        if (!fromStore && keepRequested && login.pin() != nullptr)
            m_storedPins.save(m_storedPins.nameFor(token.serial, token.label, true), *login.pin());
    }
    if (!key)
        key = firstKeyWithId(token, session, CKO_PRIVATE_KEY, m_certificate.id);
    if (!key)
        throw HostFailure("ERR_ORVANE_NO_SIGNING_CERTIFICATE", "The certificate's private key is not on the token.");
    const bool alwaysAuthenticate = attributeTrue(token.module, session.handle(), *key, CKA_ALWAYS_AUTHENTICATE);

    const Bytes prefix = algorithm == "RSA" && padding == Padding::Pkcs1 ? digestInfoPrefix(hashAlgorithm) : Bytes();
    batch.signatures.reserve(digests.size());
    for (const Bytes &digest : digests) {
        Bytes input = prefix;
        input.insert(input.end(), digest.begin(), digest.end());
        CK_RV rv = token.module->C_SignInit(session.handle(), &mechanism, *key);
        if (rv != CKR_OK)
            throwFor(rv, "C_SignInit");
        if (alwaysAuthenticate) {
            rv = login.logIn(CKU_CONTEXT_SPECIFIC);
            if (rv != CKR_OK)
                throwFor(rv, "login");
        }
        CK_ULONG size = 0;
        rv = token.module->C_Sign(session.handle(), input.data(), input.size(), nullptr, &size);
        if (rv != CKR_OK || size == 0)
            throwFor(rv == CKR_OK ? CKR_GENERAL_ERROR : rv, "C_Sign");
        Bytes signature(size);
        rv = token.module->C_Sign(session.handle(), input.data(), input.size(), signature.data(), &size);
        if (rv != CKR_OK)
            throwFor(rv, "C_Sign");
        signature.resize(size);
        batch.signatures.push_back(ec ? ecdsaDer(signature) : std::move(signature));
    }
    return batch;
}

}  // namespace orvane::nativehost
