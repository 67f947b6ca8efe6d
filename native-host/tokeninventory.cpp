/*
 * Builds a list of certificates that have key evidence on the loaded modules' tokens, then picks
 * one of them for a role or a thumbprint. readInventory counts the modules that are not p11-kit's
 * trust module. It then walks each token through forEachToken with an open session and keeps a
 * certificate only when its CKA_ID gets an answer from keyEvidence and its DER parses; each kept
 * entry carries a SHA-256 hex thumbprint. chooseCertificate only reads that inventory. Its two
 * counters decide the no-middleware and no-token failures before any certificate is looked at, and
 * the reference it returns points into the inventory.
 */
#include "tokeninventory.h"

#include "failure.h"
#include "objectaccess.h"
#include "sha2digest.h"

#include <p11-kit/p11-kit.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace orvane::nativehost {

using namespace orvane::pkcs11;

namespace {

// p11-kit's trust module shows the system's CA certificates as a token; it is no middleware.
bool isTrustModule(CK_FUNCTION_LIST *module)
{
    // p11_kit_module_get_name gives a heap string or null that the caller must free, so the name
    // is compared first and then freed.
    char *name = p11_kit_module_get_name(module);
    const bool trust = name != nullptr && std::string(name) == "p11-kit-trust";
    std::free(name);
    return trust;
}

// Only A to Z are lowered and all other bytes are kept, so a thumbprint given as "AB12" compares
// as "ab12".
std::string lowerAscii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return text;
}

}  // namespace

TokenInventory readInventory(const LoadedModules &modules)
{
    TokenInventory inventory;
    // With no module list both counters stay zero, which chooseCertificate turns into the
    // missing-middleware failure.
    if (modules.list() == nullptr)
        return inventory;
    // The list ends at a null entry. The trust module is not counted, so a system that loads only
    // it still reports no middleware.
    for (CK_FUNCTION_LIST **cursor = modules.list(); *cursor != nullptr; ++cursor) {
        if (!isTrustModule(*cursor))
            ++inventory.middlewareModules;
    }
    forEachToken(modules, [&inventory](const Token &token, Session &session) {
        // Trust-module tokens and uninitialised tokens are neither counted nor searched.
        if (isTrustModule(token.module) || (token.flags & CKF_TOKEN_INITIALIZED) == 0)
            return true;
        ++inventory.tokens;
        for (const CK_OBJECT_HANDLE object : findByClass(token.module, session.handle(), CKO_CERTIFICATE)) {
            std::optional<Bytes> id = attributeBytes(token.module, session.handle(), object, CKA_ID);
            // A certificate with no CKA_ID, or whose ID keyEvidence finds nothing for, is left out
            // of the list that chooseCertificate picks from.
            if (!id || !keyEvidence(token, session, *id))
                continue;
            std::optional<Bytes> der = attributeBytes(token.module, session.handle(), object, CKA_VALUE);
            if (!der || der->empty())
                continue;
            std::optional<CertificateDetails> details = CertificateDetails::fromDer(*der);
            if (!details)
                continue;
            KeyCertificate entry;
            entry.token = token;
            // The thumbprint is computed from der before der is moved into the entry.
            entry.thumbprint = Sha2Digest::hexOf(Sha2Algorithm::Sha256, der->data(), der->size());
            entry.der = std::move(*der);
            entry.id = std::move(*id);
            entry.details = std::move(*details);
            inventory.certificates.push_back(std::move(entry));
        }
        return true;
    });
    return inventory;
}

const KeyCertificate &chooseCertificate(const TokenInventory &inventory, KeyRole role, const std::string &thumbprint)
{
    // The order of these checks decides the code: modules without any initialised token give
    // PKCS11_TOKEN_NOT_PRESENT, never a missing-certificate code.
    if (inventory.middlewareModules == 0)
        throw Failure("ERR_ORVANE_MIDDLEWARE_MISSING", "No PKCS#11 module for cards or tokens could be loaded.");
    if (inventory.tokens == 0)
        throw Failure("PKCS11_TOKEN_NOT_PRESENT", "No card or token detected.");
    const char *missingCode =
        role == KeyRole::Signing ? "ERR_ORVANE_NO_SIGNING_CERTIFICATE" : "ERR_ORVANE_NO_AUTHENTICATION_CERTIFICATE";
    // A thumbprint overrides the role. Only an exact match after lowering is returned, and when
    // nothing matches there is no fallback to the role's choice.
    if (!thumbprint.empty()) {
        const std::string wanted = lowerAscii(thumbprint);
        for (const KeyCertificate &entry : inventory.certificates) {
            if (entry.thumbprint == wanted)
                return entry;
        }
        throw Failure(missingCode, "No certificate with a private key has the thumbprint " + wanted + '.');
    }
    const auto first = [&inventory](auto &&predicate) -> const KeyCertificate * {
        for (const KeyCertificate &entry : inventory.certificates) {
            if (predicate(entry.details))
                return &entry;
        }
        return nullptr;
    };
    // A certificate without a key-usage byte counts as allowing signatures.
    const auto signsAtAll = [](const CertificateDetails &d) { return !d.keyUsageFirstByte || d.namesDigitalSignature(); };
    // The signing pick is computed for both roles because it is also the authentication fallback.
    // Example: certificates [digitalSignature only, nonRepudiation] give signing = the second and
    // authentication = the first.
    const KeyCertificate *signing = first([](const CertificateDetails &d) { return d.namesNonRepudiation(); });
    if (signing == nullptr)
        signing = first(signsAtAll);
    if (role == KeyRole::Authentication) {
        const KeyCertificate *authentication =
            first([](const CertificateDetails &d) { return d.namesDigitalSignature() && !d.namesNonRepudiation(); });
        if (authentication != nullptr)
            return *authentication;
    }
    // Reached only when neither the authentication pick nor any signing candidate exists; the
    // message follows the requested role.
    if (signing == nullptr)
        throw Failure(missingCode, role == KeyRole::Signing ? "The token holds no signing certificate with a private key."
                                                            : "The token holds no authentication certificate with a private key.");
    return *signing;
}

}  // namespace orvane::nativehost
