#include "pkcs11keystore.h"

#include "certificatedetails.h"
#include "hostjson.h"
#include "sha2digest.h"

#include <p11-kit/p11-kit.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace orvane::cnghost {

std::unique_ptr<KeyStore> createPlatformKeyStore()
{
    return std::make_unique<Pkcs11KeyStore>();
}

namespace {

using orvane::ipc::LockedSecretBuffer;

// The modules registered for the user, loaded and initialised for one command.
class LoadedModules {
public:
    LoadedModules() : m_modules(p11_kit_modules_load_and_initialize(0)) {}
    ~LoadedModules()
    {
        if (m_modules != nullptr)
            p11_kit_modules_finalize_and_release(m_modules);
    }
    LoadedModules(const LoadedModules &) = delete;
    LoadedModules &operator=(const LoadedModules &) = delete;

    bool loaded() const { return m_modules != nullptr; }
    CK_FUNCTION_LIST **list() const { return m_modules; }

private:
    CK_FUNCTION_LIST **m_modules;
};

class Session {
public:
    Session(CK_FUNCTION_LIST *module, CK_SLOT_ID slot) : m_module(module)
    {
        if (module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &m_handle) != CKR_OK)
            m_handle = CK_INVALID_HANDLE;
    }
    ~Session()
    {
        if (m_handle != CK_INVALID_HANDLE)
            m_module->C_CloseSession(m_handle);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool isOpen() const { return m_handle != CK_INVALID_HANDLE; }
    CK_SESSION_HANDLE handle() const { return m_handle; }

private:
    CK_FUNCTION_LIST *m_module;
    CK_SESSION_HANDLE m_handle = CK_INVALID_HANDLE;
};

// PKCS#11 pads its fixed-size text fields with spaces.
std::string paddedText(const CK_UTF8CHAR *field, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(field), size);
    const std::size_t end = text.find_last_not_of(std::string(" \0", 2));
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string joinNonEmpty(std::initializer_list<std::string> parts, const char *separator)
{
    std::string joined;
    for (const std::string &part : parts) {
        if (part.empty())
            continue;
        if (!joined.empty())
            joined += separator;
        joined += part;
    }
    return joined;
}

struct Token {
    CK_FUNCTION_LIST *module = nullptr;
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;
    std::string moduleDescription;

    bool loginRequired() const { return (flags & CKF_LOGIN_REQUIRED) != 0; }
    bool hasPinPad() const { return (flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0; }
    std::string providerName() const
    {
        const std::string fromToken = joinNonEmpty({manufacturer, model}, " ");
        return fromToken.empty() ? moduleDescription : fromToken;
    }
    std::string containerName(const std::string &keyLabel) const { return joinNonEmpty({label, keyLabel}, "/"); }
};

std::optional<Bytes> attributeBytes(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                    CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    if (module->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK
        || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return std::nullopt;
    Bytes value(attribute.ulValueLen);
    attribute.pValue = value.data();
    if (module->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK
        || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return std::nullopt;
    value.resize(attribute.ulValueLen);
    return value;
}

std::string attributeText(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_TYPE type)
{
    const std::optional<Bytes> bytes = attributeBytes(module, session, object, type);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

bool attributeTrue(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    const std::optional<Bytes> bytes = attributeBytes(module, session, object, type);
    return bytes && bytes->size() == sizeof(CK_BBOOL) && (*bytes)[0] != CK_FALSE;
}

std::vector<CK_OBJECT_HANDLE> findObjects(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session,
                                          std::vector<CK_ATTRIBUTE> pattern)
{
    std::vector<CK_OBJECT_HANDLE> found;
    if (module->C_FindObjectsInit(session, pattern.data(), pattern.size()) != CKR_OK)
        return found;
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG count = 0;
    while (module->C_FindObjects(session, batch, 64, &count) == CKR_OK && count > 0)
        found.insert(found.end(), batch, batch + count);
    module->C_FindObjectsFinal(session);
    return found;
}

std::vector<CK_OBJECT_HANDLE> findByClass(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session,
                                          CK_OBJECT_CLASS objectClass, const Bytes *id = nullptr)
{
    std::vector<CK_ATTRIBUTE> pattern = {{CKA_CLASS, &objectClass, sizeof objectClass}};
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    if (objectClass == CKO_CERTIFICATE)
        pattern.push_back({CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType});
    if (id != nullptr)
        pattern.push_back({CKA_ID, const_cast<unsigned char *>(id->data()), id->size()});
    return findObjects(module, session, pattern);
}

// Calls `visit` for every token of every loaded module, with an open read-only session, in
// module and slot order, until it returns false.
void forEachToken(const LoadedModules &modules, const std::function<bool(const Token &, Session &)> &visit)
{
    for (CK_FUNCTION_LIST **cursor = modules.list(); *cursor != nullptr; ++cursor) {
        CK_FUNCTION_LIST *module = *cursor;
        CK_INFO moduleInfo{};
        const bool haveModuleInfo = module->C_GetInfo(&moduleInfo) == CKR_OK;
        CK_ULONG slotCount = 0;
        if (module->C_GetSlotList(CK_TRUE, nullptr, &slotCount) != CKR_OK || slotCount == 0)
            continue;
        std::vector<CK_SLOT_ID> slots(slotCount);
        if (module->C_GetSlotList(CK_TRUE, slots.data(), &slotCount) != CKR_OK)
            continue;
        slots.resize(slotCount);
        for (const CK_SLOT_ID slot : slots) {
            CK_TOKEN_INFO info{};
            if (module->C_GetTokenInfo(slot, &info) != CKR_OK)
                continue;
            Token token;
            token.module = module;
            token.slot = slot;
            token.flags = info.flags;
            token.label = paddedText(info.label, sizeof info.label);
            token.manufacturer = paddedText(info.manufacturerID, sizeof info.manufacturerID);
            token.model = paddedText(info.model, sizeof info.model);
            token.serial = paddedText(info.serialNumber, sizeof info.serialNumber);
            if (haveModuleInfo)
                token.moduleDescription = paddedText(moduleInfo.libraryDescription, sizeof moduleInfo.libraryDescription);
            Session session(module, slot);
            if (!session.isOpen())
                continue;
            if (!visit(token, session))
                return;
        }
    }
}

bool userLoggedIn(const Token &token, Session &session)
{
    CK_SESSION_INFO info{};
    if (token.module->C_GetSessionInfo(session.handle(), &info) != CKR_OK)
        return false;
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

std::optional<CK_OBJECT_HANDLE> firstKeyWithId(const Token &token, Session &session, CK_OBJECT_CLASS keyClass,
                                               const Bytes &id)
{
    const std::vector<CK_OBJECT_HANDLE> keys = findByClass(token.module, session.handle(), keyClass, &id);
    if (keys.empty())
        return std::nullopt;
    return keys.front();
}

// The object that shows, without logging in, that a certificate's private key is on the token.
struct KeyEvidence {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    bool isPrivateKey = false;   // else a public key standing for a private key hidden until login
};

// The private key with the certificate's CKA_ID; while the token hides private objects until
// login, a public key with that CKA_ID stands for it. Nothing else does: a certificate with
// neither is taken to have no key, so it is not listed and signing with it asks for no PIN.
std::optional<KeyEvidence> keyEvidence(const Token &token, Session &session, const Bytes &certificateId)
{
    if (certificateId.empty())
        return std::nullopt;
    if (const std::optional<CK_OBJECT_HANDLE> key = firstKeyWithId(token, session, CKO_PRIVATE_KEY, certificateId))
        return KeyEvidence{*key, true};
    if (!token.loginRequired() || userLoggedIn(token, session))
        return std::nullopt;
    if (const std::optional<CK_OBJECT_HANDLE> key = firstKeyWithId(token, session, CKO_PUBLIC_KEY, certificateId))
        return KeyEvidence{*key, false};
    return std::nullopt;
}

void collectTokenCertificates(const Token &token, Session &session, std::vector<StoredCertificate> &out)
{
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
        std::string containerLabel = attributeText(token.module, session.handle(), key->object, CKA_LABEL);
        if (containerLabel.empty())
            containerLabel = attributeText(token.module, session.handle(), certificate, CKA_LABEL);
        StoredCertificate stored;
        stored.der = std::move(*der);
        stored.providerName = token.providerName();
        stored.containerName = token.containerName(containerLabel);
        stored.keySpec = kModernKeySpec;
        out.push_back(std::move(stored));
    }
}

std::string lowerAscii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return text;
}

// DER DigestInfo prefixes for PKCS#1 v1.5 (the digest follows).
Bytes digestInfoPrefix(const std::string &hashFunction)
{
    if (hashFunction == "SHA-256")
        return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    if (hashFunction == "SHA-384")
        return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    if (hashFunction == "SHA-512")
        return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    return {};
}

void fail(SignResult &result, const char *code, std::string message)
{
    result.ok = false;
    result.errorCode = code;
    result.errorMessage = std::move(message);
}

// The certificate found for a sign request, on its token, with its session kept open.
struct FoundCertificate {
    Token token;
    Bytes der;
    Bytes id;
};

// Logs the user in for the signing and out again when it is done, if this object logged in.
class TokenLogin {
public:
    TokenLogin(const Token &token, Session &session, PinPromptClient &prompt, const PinPromptDetails &details)
        : m_token(token), m_session(session), m_prompt(prompt), m_details(details)
    {
    }
    ~TokenLogin()
    {
        if (m_loggedIn)
            m_token.module->C_Logout(m_session.handle());
    }

    bool isLoggedIn() const { return userLoggedIn(m_token, m_session); }

    // CKR_OK when logged in (or already was); CKR_FUNCTION_CANCELED when no PIN was given.
    CK_RV logIn(CK_USER_TYPE userType)
    {
        CK_RV rv;
        if (m_token.hasPinPad()) {
            rv = m_token.module->C_Login(m_session.handle(), userType, nullptr, 0);
        } else {
            if (!m_pin)
                m_pin = m_prompt.askForPin(m_details);
            if (!m_pin)
                return CKR_FUNCTION_CANCELED;
            rv = m_token.module->C_Login(m_session.handle(), userType, m_pin->data(), m_pin->size());
        }
        if (rv == CKR_USER_ALREADY_LOGGED_IN)
            return CKR_OK;
        if (rv == CKR_OK && userType == CKU_USER)
            m_loggedIn = true;
        return rv;
    }

private:
    const Token &m_token;
    Session &m_session;
    PinPromptClient &m_prompt;
    const PinPromptDetails &m_details;
    std::unique_ptr<LockedSecretBuffer> m_pin;   // wiped and unlocked when the login ends
    bool m_loggedIn = false;
};

SignResult signWithTokenKey(const Token &token, Session &session, PinPromptClient &prompt, const SignRequest &request,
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
    std::optional<CK_OBJECT_HANDLE> key;
    if (evidence->isPrivateKey)
        key = evidence->object;

    const std::optional<CertificateDetails> details = CertificateDetails::fromDer(der);
    result.certificateThumbprintHex = request.certificateThumbprintHex;
    result.hashFunction = request.hashFunction;
    result.keyAlgorithm = details ? details->keyAlgorithm : std::string("unknown");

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
    TokenLogin login(token, session, prompt, promptDetails);
    if ((token.loginRequired() || !key) && !login.isLoggedIn()) {
        const CK_RV rv = login.logIn(CKU_USER);
        if (rv != CKR_OK) {
            fail(result, "cng.sign_failed", errorCodeText(rv));
            return result;
        }
    }
    if (!key)
        key = firstKeyWithId(token, session, CKO_PRIVATE_KEY, id);
    if (!key) {
        fail(result, "cng.acquire_private_key_failed", errorCodeText(CKR_KEY_HANDLE_INVALID));
        return result;
    }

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
    if (!modules.loaded()) {
        listing.errorText = errorCodeText(CKR_GENERAL_ERROR);
        return listing;
    }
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
            if (Sha2Digest::hexOf(Sha2Algorithm::Sha256, der->data(), der->size()) != wanted)
                continue;
            found = true;
            const Bytes id = attributeBytes(token.module, session.handle(), certificate, CKA_ID).value_or(Bytes());
            result = signWithTokenKey(token, session, m_pinPrompt, request, *der, id);
            return false;
        }
        return true;
    });
    if (!found)
        fail(result, "cng.certificate_not_found", "Certificate is not available in CurrentUser MY store");
    return result;
}

}  // namespace orvane::cnghost
