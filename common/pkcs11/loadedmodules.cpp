/*
 * Owns the p11-kit module list. It is either every registered module loaded and initialised at
 * once, or one library stored in the two-entry, null-terminated m_single, so list() looks the same
 * in both cases. The destructor finalises and releases whichever form the constructor chose, as
 * m_singleModule records.
 */
#include "loadedmodules.h"

namespace orvane::pkcs11 {

LoadedModules::LoadedModules() : m_modules(p11_kit_modules_load_and_initialize(0)) {}

LoadedModules::LoadedModules(const char *path) : m_singleModule(true)
{
    CK_FUNCTION_LIST *module = p11_kit_module_load(path, 0);
    if (module == nullptr) {
        // m_single has a null first entry, so loaded() is true and empty() is true. m_modules
        // points into the object itself, which copying would break; copying is deleted.
        m_modules = m_single;   // loaded, but empty
        return;
    }
    if (p11_kit_module_initialize(module) != CKR_OK) {
        p11_kit_module_release(module);
        m_modules = m_single;
        return;
    }
    m_single[0] = module;
    m_modules = m_single;
}

LoadedModules::~LoadedModules()
{
    if (m_singleModule) {
        if (m_single[0] != nullptr) {
            p11_kit_module_finalize(m_single[0]);
            p11_kit_module_release(m_single[0]);
        }
        return;
    }
    if (m_modules != nullptr)
        p11_kit_modules_finalize_and_release(m_modules);
}

}  // namespace orvane::pkcs11
