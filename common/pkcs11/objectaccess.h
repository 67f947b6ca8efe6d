#pragma once
// Reading PKCS#11 objects: attribute values, object searches, and the object that shows a
// certificate's private key is on the token.

#include "bytes.h"
#include "session.h"
#include "token.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane::pkcs11 {

// The attribute's value; nothing when the object does not have it or will not show it.
std::optional<Bytes> attributeBytes(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                    CK_ATTRIBUTE_TYPE type);
std::string attributeText(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_TYPE type);
// A CK_BBOOL attribute that is present and true.
bool attributeTrue(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

std::vector<CK_OBJECT_HANDLE> findObjects(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session,
                                          std::vector<CK_ATTRIBUTE> pattern);
// Objects of a class (X.509 certificates only for CKO_CERTIFICATE), with the CKA_ID when given.
std::vector<CK_OBJECT_HANDLE> findByClass(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session,
                                          CK_OBJECT_CLASS objectClass, const Bytes *id = nullptr);

std::optional<CK_OBJECT_HANDLE> firstKeyWithId(const Token &token, const Session &session, CK_OBJECT_CLASS keyClass,
                                               const Bytes &id);

// The object that shows, without logging in, that a certificate's private key is on the token.
struct KeyEvidence {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    bool isPrivateKey = false;   // else a public key standing for a private key hidden until login
};

// The private key with the certificate's CKA_ID; while the token hides private objects until
// login, a public key with that CKA_ID stands for it. Nothing else does: a certificate with
// neither is taken to have no key, so it is not listed and signing with it asks for no PIN.
std::optional<KeyEvidence> keyEvidence(const Token &token, const Session &session, const Bytes &certificateId);

}  // namespace orvane::pkcs11
