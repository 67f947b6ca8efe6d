/*
 * Opens a serial session without CKF_RW_SESSION, so it is read-only, and closes it in the
 * destructor; a failed open keeps its return code.
 */
#include "session.h"

namespace orvane::pkcs11 {

Session::Session(CK_FUNCTION_LIST *module, CK_SLOT_ID slot) : m_module(module)
{
    m_openResult = module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &m_handle);
    // Resetting the handle keeps the destructor from closing a handle the module never gave out.
    if (m_openResult != CKR_OK)
        m_handle = CK_INVALID_HANDLE;
}

Session::~Session()
{
    if (m_handle != CK_INVALID_HANDLE)
        m_module->C_CloseSession(m_handle);
}

}  // namespace orvane::pkcs11
