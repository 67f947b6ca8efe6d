/*
 * Turns digests into signatures with one certificate's private key. sign chooses the PKCS#11
 * mechanism from the certificate's key algorithm and the requested padding, then opens one session
 * on the certificate's token. It finds the private key through the certificate's CKA_ID, logs in
 * through SigningLogin when needed, and signs each digest in turn with signOne. RSA PKCS#1 v1.5
 * inputs get the DigestInfo prefix, and the raw r||s results of ECDSA are re-encoded as DER by
 * ecdsaDer. In a batch command, any failure ends the whole batch and its message names the item
 * that failed.
 */
#include "tokensigner.h"

#include "digestinfo.h"
#include "failure.h"
#include "objectaccess.h"
#include "session.h"
#include "signinglogin.h"
#include "tokenfailure.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <optional>

namespace orvane::nativehost {

using namespace orvane::pkcs11;
namespace {

// Any name other than "SHA-512" or "SHA-384", unknown names included, maps to SHA-256; mgfFor
// follows the same rule.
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
    // An empty or odd length cannot be split into equal r and s halves. Example: 64 bytes give r =
    // bytes 0 to 31 and s = bytes 32 to 63.
    if (raw.empty() || raw.size() % 2 != 0)
        throw Failure("ERR_ORVANE_SIGNING_FAILED", "The token returned a malformed ECDSA signature.");
    const int half = int(raw.size() / 2);
    ECDSA_SIG *signature = ECDSA_SIG_new();
    BIGNUM *r = BN_bin2bn(raw.data(), half, nullptr);
    BIGNUM *s = BN_bin2bn(raw.data() + half, half, nullptr);
    Bytes der;
    // ECDSA_SIG_set0 takes ownership of r and s only on success. They are nulled so the BN_free
    // calls below do not free them a second time; on failure they stay set and are freed there.
    if (signature != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(signature, r, s) == 1) {
        r = s = nullptr;
        // The first i2d call, with a null buffer, only returns the length. The second call writes
        // into der and advances cursor.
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
    // An empty der means an allocation, the set0 step or the length step failed.
    if (der.empty())
        throw Failure("ERR_ORVANE_SIGNING_FAILED", "The ECDSA signature could not be encoded.");
    return der;
}

// One digest's signature: C_SignInit, the per-signature login of a key that wants one, C_Sign.
Bytes signOne(const Token &token, Session &session, SigningLogin &login, CK_MECHANISM &mechanism, CK_OBJECT_HANDLE key,
              bool alwaysAuthenticate, const Bytes &input)
{
    // The key's per-signature login comes between C_SignInit and C_Sign, so the operation is
    // already started when the login happens.
    CK_RV rv = token.module->C_SignInit(session.handle(), &mechanism, key);
    if (rv != CKR_OK)
        throwTokenFailure(rv, "C_SignInit");
    if (alwaysAuthenticate)
        login.logInForSignature();
    CK_ULONG size = 0;
    // The input is copied because C_Sign takes a non-const pointer.
    Bytes data = input;
    // A null buffer asks only for the length. A zero length is reported as CKR_GENERAL_ERROR,
    // since passing CKR_OK would not describe a failure.
    rv = token.module->C_Sign(session.handle(), data.data(), data.size(), nullptr, &size);
    if (rv != CKR_OK || size == 0)
        throwTokenFailure(rv == CKR_OK ? CKR_GENERAL_ERROR : rv, "C_Sign");
    Bytes signature(size);
    rv = token.module->C_Sign(session.handle(), data.data(), data.size(), signature.data(), &size);
    if (rv != CKR_OK)
        throwTokenFailure(rv, "C_Sign");
    // The second call may report fewer bytes than the first, so the buffer is shrunk to that size.
    signature.resize(size);
    return signature;
}

// "<detail> at digests[<item>] of <count>.", for the failure of one item of a batch.
std::string atItem(const std::string &detail, std::size_t item, std::size_t count)
{
    std::string text = detail;
    // One trailing period is dropped so the result ends with exactly one. Example: "PIN locked."
    // at item 3 of 25 becomes "PIN locked at digests[3] of 25."
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text + " at digests[" + std::to_string(item) + "] of " + std::to_string(count) + '.';
}

}  // namespace

TokenSigner::TokenSigner(const KeyCertificate &certificate, StoredPins &storedPins, const PinPromptClient &prompt,
                         PinPromptDetails promptDetails)
    : m_certificate(certificate), m_storedPins(storedPins), m_prompt(prompt), m_promptDetails(std::move(promptDetails))
{
}

SignatureBatch TokenSigner::sign(const std::vector<Bytes> &digests, const std::string &hashAlgorithm, Padding padding,
                                 bool batchCommand)
{
    const Token &token = m_certificate.token;
    SignatureBatch batch;
    const std::string &algorithm = m_certificate.details.keyAlgorithm;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    // These parameters take effect only if the PSS branch below points the mechanism at them.
    CK_RSA_PKCS_PSS_PARAMS pss = {hashMechanism(hashAlgorithm), mgfFor(hashAlgorithm), 0};
    const bool ec = algorithm == "EC";
    if (algorithm == "RSA" && padding == Padding::Pss) {
        // The salt length is the first digest's length, for example 32 bytes for SHA-256 or 64 for
        // SHA-512. With no digests it is 32.
        pss.sLen = digests.empty() ? 32 : digests.front().size();
        mechanism = {CKM_RSA_PKCS_PSS, &pss, sizeof pss};
        batch.signatureAlgorithm = "RSASSA-PSS";
    } else if (algorithm == "RSA") {
        batch.signatureAlgorithm = "RSASSA-PKCS1-v1_5";
    } else if (ec) {
        mechanism.mechanism = CKM_ECDSA;
        batch.signatureAlgorithm = "ECDSA";
    } else {
        throw Failure("ERR_ORVANE_CARD_UNSUPPORTED", "Only RSA and EC keys are supported, not " + algorithm + '.');
    }

    // One session serves the whole batch, so the login below covers every digest.
    Session session(token.module, token.slot);
    if (!session.isOpen())
        throwTokenFailure(session.openResult(), "opening a session");
    const std::optional<KeyEvidence> evidence = keyEvidence(token, session, m_certificate.id);
    if (!evidence)
        throw Failure("ERR_ORVANE_NO_SIGNING_CERTIFICATE", "The certificate's private key is not on the token.");
    std::optional<CK_OBJECT_HANDLE> key;
    // A private-key object from keyEvidence is used as it is. Otherwise the key is looked up after
    // the login below.
    if (evidence->isPrivateKey)
        key = evidence->object;

    SigningLogin login(token, session, m_storedPins, m_prompt, m_promptDetails, &m_promptsStarted);
    // The login happens when the token requires it or when the key still has to be found, unless
    // the session is already logged in.
    if ((token.loginRequired() || !key) && !login.isLoggedIn())
        login.logInUser();
    if (!key)
        key = firstKeyWithId(token, session, CKO_PRIVATE_KEY, m_certificate.id);
    if (!key)
        throw Failure("ERR_ORVANE_NO_SIGNING_CERTIFICATE", "The certificate's private key is not on the token.");
    // Read once for the batch. A true value makes signOne log in again before each signature.
    const bool alwaysAuthenticate = attributeTrue(token.module, session.handle(), *key, CKA_ALWAYS_AUTHENTICATE);

    // Only RSA with PKCS#1 v1.5 takes the DigestInfo prefix; PSS and ECDSA sign the bare digest.
    const Bytes prefix = algorithm == "RSA" && padding == Padding::Pkcs1 ? digestInfoPrefix(hashAlgorithm) : Bytes();
    batch.signatures.reserve(digests.size());
    for (std::size_t item = 0; item < digests.size(); ++item) {
        Bytes input = prefix;
        input.insert(input.end(), digests[item].begin(), digests[item].end());
        try {
            Bytes signature = signOne(token, session, login, mechanism, *key, alwaysAuthenticate, input);
            // An EC signature is converted to DER before it is stored, and a failed conversion is
            // handled as that item's failure.
            batch.signatures.push_back(ec ? ecdsaDer(signature) : std::move(signature));
        } catch (const Failure &failure) {
            // Outside a batch command the original failure is rethrown unchanged, keeping its
            // type. In a batch it becomes a TokenFailure with the same code and the result from
            // tokenResultOf.
            if (!batchCommand)
                throw;
            // The batch is all or nothing; its message says which item stopped it.
            throw TokenFailure(failure.code(), atItem(failure.message(), item, digests.size()),
                               tokenResultOf(failure));
        }
    }
    return batch;
}

}  // namespace orvane::nativehost
