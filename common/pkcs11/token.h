#pragma once
// A token in a slot of a loaded module, with what its token information says, and the walk
// over every token of every loaded module.

#include "loadedmodules.h"
#include "session.h"

#include <functional>
#include <optional>
#include <string>

namespace orvane::pkcs11 {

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
    // "manufacturer model" from the token, else the module's library description.
    std::string providerName() const;
    // "token label/key label", leaving out an empty part.
    std::string containerName(const std::string &keyLabel) const;
};

// PKCS#11 pads its fixed-size text fields with spaces.
std::string paddedText(const CK_UTF8CHAR *field, std::size_t size);

// Calls `visit` for every token of every loaded module, with an open read-only session, in
// module and slot order, until it returns false.
void forEachToken(const LoadedModules &modules, const std::function<bool(const Token &, Session &)> &visit);

// The user is logged in on the session's token.
bool userLoggedIn(const Token &token, const Session &session);

// The token's flags as C_GetTokenInfo reports them now (the PIN counter's flags change under a
// Token read earlier); nothing when the call fails.
std::optional<CK_FLAGS> currentTokenFlags(const Token &token);

}  // namespace orvane::pkcs11
