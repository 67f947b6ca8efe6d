#pragma once
// The PKCS#11 modules registered for the user with p11-kit (OpenSC for cards and tokens,
// SoftHSM2 in tests), loaded and initialised for the life of this object.

#include <p11-kit/p11-kit.h>

namespace orvane::pkcs11 {

class LoadedModules {
public:
    LoadedModules();
    // Only the module library at `path` (nothing loaded when it does not load).
    explicit LoadedModules(const char *path);
    ~LoadedModules();
    LoadedModules(const LoadedModules &) = delete;
    LoadedModules &operator=(const LoadedModules &) = delete;

    // False when p11-kit could not load its configuration at all.
    bool loaded() const { return m_modules != nullptr; }
    // True when no module at all could be loaded (nothing registered, or every library missing).
    bool empty() const { return m_modules == nullptr || m_modules[0] == nullptr; }
    // Null-terminated, in p11-kit's order.
    CK_FUNCTION_LIST **list() const { return m_modules; }

private:
    CK_FUNCTION_LIST **m_modules = nullptr;
    CK_FUNCTION_LIST *m_single[2] = {nullptr, nullptr};
    bool m_singleModule = false;
};

}  // namespace orvane::pkcs11
