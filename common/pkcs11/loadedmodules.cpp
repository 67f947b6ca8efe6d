#include "loadedmodules.h"

namespace orvane::pkcs11 {

LoadedModules::LoadedModules() : m_modules(p11_kit_modules_load_and_initialize(0)) {}

LoadedModules::~LoadedModules()
{
    if (m_modules != nullptr)
        p11_kit_modules_finalize_and_release(m_modules);
}

}  // namespace orvane::pkcs11
