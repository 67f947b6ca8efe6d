/*
 * Describes tokens from C_GetTokenInfo and walks every token of every loaded module. Each token is
 * handed to a visitor with a fresh session that closes as soon as the visit returns. Text fields
 * come from fixed-width, space-padded arrays trimmed by paddedText. The login state and current
 * flags can be read again later through the token's module and slot.
 */
#include "token.h"

#include <initializer_list>
#include <vector>

namespace orvane::pkcs11 {

namespace {

// The separator goes only between non-empty parts: {"", "Model"} gives "Model", and {"Card",
// "Key"} with "/" gives "Card/Key".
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

}  // namespace

std::string Token::providerName() const
{
    const std::string fromToken = joinNonEmpty({manufacturer, model}, " ");
    return fromToken.empty() ? moduleDescription : fromToken;
}

std::string Token::containerName(const std::string &keyLabel) const
{
    return joinNonEmpty({label, keyLabel}, "/");
}

std::string paddedText(const CK_UTF8CHAR *field, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(field), size);
    // Trailing spaces and NUL bytes are both trimmed, so a field that holds only padding becomes
    // empty.
    const std::size_t end = text.find_last_not_of(std::string(" \0", 2));
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

void forEachToken(const LoadedModules &modules, const std::function<bool(const Token &, Session &)> &visit)
{
    if (modules.list() == nullptr)
        return;
    for (CK_FUNCTION_LIST **cursor = modules.list(); *cursor != nullptr; ++cursor) {
        CK_FUNCTION_LIST *module = *cursor;
        CK_INFO moduleInfo{};
        // A failing C_GetInfo does not skip the module; moduleDescription then stays empty.
        const bool haveModuleInfo = module->C_GetInfo(&moduleInfo) == CKR_OK;
        CK_ULONG slotCount = 0;
        // The first call, with a null list, only asks for the count. CK_TRUE limits the list to
        // slots that hold a token.
        if (module->C_GetSlotList(CK_TRUE, nullptr, &slotCount) != CKR_OK || slotCount == 0)
            continue;
        std::vector<CK_SLOT_ID> slots(slotCount);
        if (module->C_GetSlotList(CK_TRUE, slots.data(), &slotCount) != CKR_OK)
            continue;
        // The count can shrink between the two calls, for example when a token is removed, so the
        // vector is trimmed.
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
            // The session closes at the end of each iteration, so the visitor must not keep it. A
            // token whose session does not open is skipped.
            Session session(module, slot);
            if (!session.isOpen())
                continue;
            // A false from `visit` ends the whole walk, including the modules not yet visited.
            if (!visit(token, session))
                return;
        }
    }
}

bool userLoggedIn(const Token &token, const Session &session)
{
    CK_SESSION_INFO info{};
    if (token.module->C_GetSessionInfo(session.handle(), &info) != CKR_OK)
        return false;
    // Both the read-only and the read-write user states count; other states do not.
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

std::optional<CK_FLAGS> currentTokenFlags(const Token &token)
{
    CK_TOKEN_INFO info{};
    // Asks the module each time, unlike Token::flags, which was captured during the walk.
    if (token.module == nullptr || token.module->C_GetTokenInfo(token.slot, &info) != CKR_OK)
        return std::nullopt;
    return info.flags;
}

}  // namespace orvane::pkcs11
