/*
 * Implements KeyStore over PKCS#11. Each call loads the modules afresh and walks every token
 * through forEachToken, whose callback returns true to go on and false to stop. Listing keeps
 * certificates that have a CKA_ID, key evidence and non-empty DER. Signing matches the SHA-256 of
 * each certificate's DER against the lower-cased thumbprint and signs with the first match.
 * signWithTokenKey then builds the mechanism input, logs in through TokenLogin when needed, and
 * runs the two-call C_Sign sequence.
 */
#include "pkcs11keystore.h"

#include "certificatedetails.h"
#include "digestinfo.h"
#include "hostjson.h"
#include "loadedmodules.h"
#include "objectaccess.h"
#include "sha2digest.h"
#include "token.h"
#include "tokenlogin.h"

#include <algorithm>
#include <optional>

namespace orvane::cnghost {

std::unique_ptr<KeyStore> createPlatformKeyStore()
{
    return std::make_unique<Pkcs11KeyStore>();
}

namespace {

using namespace orvane::pkcs11;

void collectTokenCertificates(const Token &token, Session &session, std::vector<StoredCertificate> &out)
{
    // Certificates without an ID, key evidence or DER are skipped without any error.
    for (const CK_OBJECT_HANDLE certificate : findByClass(token.module, session.handle(), CKO_CERTIFICATE)) {
        const std::optional<Bytes> id = attributeBytes(token.module, session.handle(), certificate, CKA_ID);
        if (!id)
            continue;
        const std::optional<KeyEvidence> key = keyEvidence(token, session, *id);
        if (!key)
            continue;
        std::optional<Bytes> der = attributeBytes(token.module, session.handle(), certificate, CKA_VALUE);
        if (!der || der->empty())
            continue;
        // The key's label is preferred; the certificate's label is used only when the key's is
        // empty.
        std::string containerLabel = attributeText(token.module, session.handle(), key->object, CKA_LABEL);
        if (containerLabel.empty())
            containerLabel = attributeText(token.module, session.handle(), certificate, CKA_LABEL);
        StoredCertificate stored;
        stored.der = std::move(*der);
        stored.providerName = token.providerName();
        stored.containerName = token.containerName(containerLabel);
        // Every listed entry gets the modern key spec.
        stored.keySpec = kModernKeySpec;
        out.push_back(std::move(stored));
    }
}

// Only A to Z are changed, which is enough for hex thumbprints: "AB12" becomes "ab12".
std::string lowerAscii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return text;
}

// Only the failure fields are set; descriptive fields filled earlier stay in the result.
void fail(SignResult &result, const char *code, std::string message)
{
    result.ok = false;
    result.errorCode = code;
    result.errorMessage = std::move(message);
}

SignResult signWithTokenKey(const Token &token, Session &session, const PinPromptClient &prompt, const SignRequest &request,
                            const Bytes &der, const Bytes &id)
{
    SignResult result;
    // Acquiring the key: the private key object itself, or, on a token that hides private
    // objects until login, its public key standing for it until the login shows the key.
    // Without either the PIN prompt is never started.
    const std::optional<KeyEvidence> evidence = keyEvidence(token, session, id);
    if (!evidence) {
        fail(result, "cng.acquire_private_key_failed", errorCodeText(CKR_KEY_HANDLE_INVALID));
        return result;
    }
    // Stays empty when only a public key stood in, which forces the login below and the lookup
    // after it.
    std::optional<CK_OBJECT_HANDLE> key;
    if (evidence->isPrivateKey)
        key = evidence->object;

    const std::optional<CertificateDetails> details = CertificateDetails::fromDer(der);
    result.certificateThumbprintHex = request.certificateThumbprintHex;
    result.hashFunction = request.hashFunction;
    // A DER that does not parse gives "unknown", which is then rejected as an unsupported
    // algorithm.
    result.keyAlgorithm = details ? details->keyAlgorithm : std::string("unknown");

    // RSA uses PKCS#1 v1.5 over DigestInfo: the hash's prefix followed by the digest, so for
    // SHA-256 the prefix plus 32 bytes.
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    Bytes input;
    if (result.keyAlgorithm == "RSA") {
        input = digestInfoPrefix(request.hashFunction);
        if (input.empty()) {
            fail(result, "cng.unsupported_hash", "Unsupported hashFunction for CNG RSA signing");
            return result;
        }
        input.insert(input.end(), request.digest.begin(), request.digest.end());
    } else if (result.keyAlgorithm == "EC") {
        mechanism.mechanism = CKM_ECDSA;
        // ECDSA signs the raw digest without a prefix.
        input = request.digest;
    } else {
        fail(result, "cng.unsupported_key_algorithm", "Only RSA and EC Windows keys are supported");
        return result;
    }

    PinPromptDetails promptDetails;
    promptDetails.tokenLabel = token.label;
    promptDetails.tokenModel = token.model;
    promptDetails.tokenSerial = token.serial;
    promptDetails.providerLabel = token.providerName();
    if (details) {
        promptDetails.certificateLabel = details->subject;
        promptDetails.issuer = details->issuer;
        promptDetails.validTo = details->validToDate();
    }
    // The lambda captures by reference, so promptDetails must outlive login; the prompt runs only
    // if a login asks for a PIN.
    TokenLogin login(token, session, [&prompt, &promptDetails] { return prompt.askForPin(promptDetails).pin; });
    // A login happens when the token requires it or when the private key was hidden, and is
    // skipped if the session is already logged in.
    if ((token.loginRequired() || !key) && !login.isLoggedIn()) {
        const CK_RV rv = login.logIn(CKU_USER);
        if (rv != CKR_OK) {
            fail(result, "cng.sign_failed", errorCodeText(rv));
            return result;
        }
    }
    // After login the private key with the same CKA_ID can be seen, so it is looked up now.
    if (!key)
        key = firstKeyWithId(token, session, CKO_PRIVATE_KEY, id);
    if (!key) {
        fail(result, "cng.acquire_private_key_failed", errorCodeText(CKR_KEY_HANDLE_INVALID));
        return result;
    }

    // C_SignInit must come before the context-specific login, which PKCS#11 ties to an active
    // operation.
    CK_RV rv = token.module->C_SignInit(session.handle(), &mechanism, *key);
    if (rv != CKR_OK) {
        fail(result, "cng.sign_size_failed", errorCodeText(rv));
        return result;
    }
    // Keys that want the PIN for every signature (eID signing keys) get it once more.
    if (attributeTrue(token.module, session.handle(), *key, CKA_ALWAYS_AUTHENTICATE)) {
        rv = login.logIn(CKU_CONTEXT_SPECIFIC);
        if (rv != CKR_OK) {
            fail(result, "cng.sign_failed", errorCodeText(rv));
            return result;
        }
    }
    CK_ULONG size = 0;
    // A null buffer asks only for the length; a length of 0 counts as failure even when rv is
    // CKR_OK.
    rv = token.module->C_Sign(session.handle(), input.data(), input.size(), nullptr, &size);
    if (rv != CKR_OK || size == 0) {
        fail(result, "cng.sign_size_failed", errorCodeText(rv));
        return result;
    }
    Bytes signature(size);
    rv = token.module->C_Sign(session.handle(), input.data(), input.size(), signature.data(), &size);
    if (rv != CKR_OK) {
        fail(result, "cng.sign_failed", errorCodeText(rv));
        return result;
    }
    // The second call may report fewer bytes than the first, so the buffer is trimmed to match.
    signature.resize(size);
    result.signature = std::move(signature);
    result.ok = true;
    return result;
}

}  // namespace

StoreListing Pkcs11KeyStore::certificatesWithKeys()
{
    StoreListing listing;
    LoadedModules modules;
    // Without modules the listing stays unopened and carries the general-error code text.
    if (!modules.loaded()) {
        listing.errorText = errorCodeText(CKR_GENERAL_ERROR);
        return listing;
    }
    // Counts as opened even when no token yields a certificate.
    listing.opened = true;
    forEachToken(modules, [&listing](const Token &token, Session &session) {
        collectTokenCertificates(token, session, listing.certificates);
        return true;
    });
    return listing;
}

SignResult Pkcs11KeyStore::signDigest(const SignRequest &request)
{
    SignResult result;
    LoadedModules modules;
    if (!modules.loaded()) {
        // A failed module load is reported as a certificate that was not found.
        fail(result, "cng.certificate_not_found", "Certificate is not available in CurrentUser MY store");
        return result;
    }
    const std::string wanted = lowerAscii(request.certificateThumbprintHex);
    bool found = false;
    forEachToken(modules, [&](const Token &token, Session &session) {
        for (const CK_OBJECT_HANDLE certificate : findByClass(token.module, session.handle(), CKO_CERTIFICATE)) {
            const std::optional<Bytes> der = attributeBytes(token.module, session.handle(), certificate, CKA_VALUE);
            if (!der || der->empty())
                continue;
            // wanted is lower-cased, so a thumbprint given in upper case still matches.
            if (Sha2Digest::hexOf(Sha2Algorithm::Sha256, der->data(), der->size()) != wanted)
                continue;
            found = true;
            // A missing CKA_ID gives an empty ID, and keyEvidence then decides the outcome.
            const Bytes id = attributeBytes(token.module, session.handle(), certificate, CKA_ID).value_or(Bytes());
            result = signWithTokenKey(token, session, m_pinPrompt, request, *der, id);
            // Stops the walk at the first match, whether or not the signing succeeded.
            return false;
        }
        return true;
    });
    if (!found)
        fail(result, "cng.certificate_not_found", "Certificate is not available in CurrentUser MY store");
    return result;
}

}  // namespace orvane::cnghost
