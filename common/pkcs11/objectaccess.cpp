/*
 * Reads PKCS#11 attributes and searches for objects within one open session, and on top of that
 * picks the key object that shows a certificate's key is on the token. Attribute reads ask first
 * for the length, then for the value. Searches run C_FindObjectsInit, repeated C_FindObjects and
 * C_FindObjectsFinal, and two searches must not overlap on one session.
 */
#include "objectaccess.h"

namespace orvane::pkcs11 {

std::optional<Bytes> attributeBytes(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                    CK_ATTRIBUTE_TYPE type)
{
    // With a null pValue the first call only reports the length.
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    if (module->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK
        || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return std::nullopt;
    // A zero-length attribute yields a value that is present but empty.
    Bytes value(attribute.ulValueLen);
    attribute.pValue = value.data();
    if (module->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK
        || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return std::nullopt;
    // The second call may report fewer bytes than the first, so the buffer is trimmed to that
    // length.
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
    // Only a value exactly one CK_BBOOL wide counts, and any non-zero byte is true.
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
    // Handles arrive in batches of 64 until the module returns none or fails. A failure midway
    // keeps the handles already gathered.
    while (module->C_FindObjects(session, batch, 64, &count) == CKR_OK && count > 0)
        found.insert(found.end(), batch, batch + count);
    // Final runs even after a failed C_FindObjects, so the session can start a new search.
    module->C_FindObjectsFinal(session);
    return found;
}

std::vector<CK_OBJECT_HANDLE> findByClass(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session,
                                          CK_OBJECT_CLASS objectClass, const Bytes *id)
{
    std::vector<CK_ATTRIBUTE> pattern = {{CKA_CLASS, &objectClass, sizeof objectClass}};
    // The pattern points at this local and at `objectClass`. Both outlive the search because
    // findObjects finishes before this function returns.
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    if (objectClass == CKO_CERTIFICATE)
        pattern.push_back({CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType});
    if (id != nullptr)
        pattern.push_back({CKA_ID, const_cast<unsigned char *>(id->data()), id->size()});
    return findObjects(module, session, pattern);
}

std::optional<CK_OBJECT_HANDLE> firstKeyWithId(const Token &token, const Session &session, CK_OBJECT_CLASS keyClass,
                                               const Bytes &id)
{
    const std::vector<CK_OBJECT_HANDLE> keys = findByClass(token.module, session.handle(), keyClass, &id);
    if (keys.empty())
        return std::nullopt;
    // When several keys share the CKA_ID, the first one the module returns is taken.
    return keys.front();
}

std::optional<KeyEvidence> keyEvidence(const Token &token, const Session &session, const Bytes &certificateId)
{
    // A certificate without a CKA_ID cannot be paired with any key.
    if (certificateId.empty())
        return std::nullopt;
    if (const std::optional<CK_OBJECT_HANDLE> key = firstKeyWithId(token, session, CKO_PRIVATE_KEY, certificateId))
        return KeyEvidence{*key, true};
    // A public key stands in only while private objects may be hidden, that is, on a
    // login-required token with no user logged in. Otherwise a missing private key means there is
    // no key.
    if (!token.loginRequired() || userLoggedIn(token, session))
        return std::nullopt;
    if (const std::optional<CK_OBJECT_HANDLE> key = firstKeyWithId(token, session, CKO_PUBLIC_KEY, certificateId))
        return KeyEvidence{*key, false};
    return std::nullopt;
}

}  // namespace orvane::pkcs11
