#pragma once
// A read-only PKCS#11 session on one slot, closed with the object.

#include <p11-kit/pkcs11.h>

namespace orvane::pkcs11 {

class Session {
public:
    Session(CK_FUNCTION_LIST *module, CK_SLOT_ID slot);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool isOpen() const { return m_handle != CK_INVALID_HANDLE; }
    CK_SESSION_HANDLE handle() const { return m_handle; }
    // What C_OpenSession returned (CKR_OK when open).
    CK_RV openResult() const { return m_openResult; }

private:
    CK_FUNCTION_LIST *m_module;
    CK_SESSION_HANDLE m_handle = CK_INVALID_HANDLE;
    CK_RV m_openResult = CKR_OK;
};

}  // namespace orvane::pkcs11
