/*
 * Lists, as JSON, every module that p11-kit loads: each module's name, path and library
 * information; each slot that holds a token, with the token's information and flags; and each
 * certificate visible in a session without login, with its subject. Each failure is recorded as an
 * error member on the module, token or certificate it concerns, and the walk goes on with the next
 * item. Every module pointer passed down comes from the LoadedModules object held for the whole
 * listing.
 */
#include "tokenlisting.h"

#include "loadedmodules.h"
#include "objectaccess.h"
#include "session.h"
#include "token.h"

#include <p11-kit/p11-kit.h>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <QJsonArray>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

using orvane::pkcs11::Bytes;
using orvane::pkcs11::paddedText;

QString ckrText(const char *call, CK_RV rv)
{
    // The result is shown as eight lowercase hex digits: rv 0x5 from C_GetInfo reads "C_GetInfo
    // failed with CKR 0x00000005".
    return QStringLiteral("%1 failed with CKR 0x%2").arg(QLatin1String(call)).arg(qulonglong(rv), 8, 16, QLatin1Char('0'));
}

QString versionText(const CK_VERSION &version)
{
    return QStringLiteral("%1.%2").arg(version.major).arg(version.minor);
}

// Flags missing from this table get no name but still show in the numeric "flags" member that
// slotEntry writes beside the names.
QJsonArray tokenFlagNames(CK_FLAGS flags)
{
    static const struct {
        CK_FLAGS flag;
        const char *name;
    } known[] = {
        {CKF_RNG, "rng"},
        {CKF_WRITE_PROTECTED, "writeProtected"},
        {CKF_LOGIN_REQUIRED, "loginRequired"},
        {CKF_USER_PIN_INITIALIZED, "userPinInitialized"},
        {CKF_PROTECTED_AUTHENTICATION_PATH, "protectedAuthenticationPath"},
        {CKF_TOKEN_INITIALIZED, "tokenInitialized"},
        {CKF_USER_PIN_COUNT_LOW, "userPinCountLow"},
        {CKF_USER_PIN_FINAL_TRY, "userPinFinalTry"},
        {CKF_USER_PIN_LOCKED, "userPinLocked"},
        {CKF_USER_PIN_TO_BE_CHANGED, "userPinToBeChanged"},
        {CKF_SO_PIN_LOCKED, "soPinLocked"},
    };
    QJsonArray names;
    for (const auto &entry : known) {
        if (flags & entry.flag)
            names.append(QLatin1String(entry.name));
    }
    return names;
}

// The distinguished name in RFC 2253 form, from a DER Name.
QString nameText(X509_NAME *name)
{
    // Writes through a memory BIO. If the BIO cannot be made, the result is an empty string.
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return QString();
    // Clearing ASN1_STRFLGS_ESC_MSB leaves non-ASCII characters as UTF-8 bytes rather than
    // escapes, which the fromUtf8 below then reads as text.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char *data = nullptr;
    // The BIO's data has no terminating zero, so its size is passed along with it.
    const long size = BIO_get_mem_data(bio, &data);
    const QString text = QString::fromUtf8(data, int(size));
    BIO_free(bio);
    return text;
}

QString fromUtf8(const std::string &text) { return QString::fromStdString(text); }

QString padded(const CK_UTF8CHAR *field, std::size_t size) { return fromUtf8(paddedText(field, size)); }

// Takes the subject from the full certificate in CKA_VALUE first. If that is missing or will not
// parse, it tries the DER name in CKA_SUBJECT, and if that fails too, it records an error. The
// label is added only when it is non-empty.
QJsonObject certificateEntry(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    QJsonObject entry;
    const std::string label = orvane::pkcs11::attributeText(module, session, object, CKA_LABEL);
    if (!label.empty())
        entry.insert(QStringLiteral("label"), fromUtf8(label));
    if (const std::optional<Bytes> der = orvane::pkcs11::attributeBytes(module, session, object, CKA_VALUE)) {
        // d2i advances the pointer it is given, so a copy is passed rather than the vector's own
        // data pointer.
        const unsigned char *cursor = der->data();
        if (X509 *certificate = d2i_X509(nullptr, &cursor, long(der->size()))) {
            entry.insert(QStringLiteral("subject"), nameText(X509_get_subject_name(certificate)));
            X509_free(certificate);
            return entry;
        }
    }
    if (const std::optional<Bytes> subject = orvane::pkcs11::attributeBytes(module, session, object, CKA_SUBJECT)) {
        const unsigned char *cursor = subject->data();
        if (X509_NAME *name = d2i_X509_NAME(nullptr, &cursor, long(subject->size()))) {
            entry.insert(QStringLiteral("subject"), nameText(name));
            X509_NAME_free(name);
            return entry;
        }
    }
    entry.insert(QStringLiteral("error"), QStringLiteral("The certificate's subject could not be read."));
    return entry;
}

// The X.509 certificates of a token, read in a session without login.
void listCertificates(CK_FUNCTION_LIST *module, CK_SLOT_ID slot, QJsonObject *token)
{
    // If the session does not open, the token gets "certificatesError" and no "certificates"
    // member.
    const orvane::pkcs11::Session session(module, slot);
    if (!session.isOpen()) {
        token->insert(QStringLiteral("certificatesError"), ckrText("C_OpenSession", session.openResult()));
        return;
    }
    QJsonArray certificates;
    for (CK_OBJECT_HANDLE object : orvane::pkcs11::findByClass(module, session.handle(), CKO_CERTIFICATE))
        certificates.append(certificateEntry(module, session.handle(), object));
    token->insert(QStringLiteral("certificates"), certificates);
}

QJsonObject slotEntry(CK_FUNCTION_LIST *module, CK_SLOT_ID slot)
{
    // The slot description is added only when C_GetSlotInfo succeeds. If the token information
    // cannot be read, the entry gets an error and its certificates are not listed.
    QJsonObject entry{{QStringLiteral("slotId"), qint64(slot)}};
    CK_SLOT_INFO slotInfo;
    CK_RV rv = module->C_GetSlotInfo(slot, &slotInfo);
    if (rv == CKR_OK)
        entry.insert(QStringLiteral("slotDescription"), padded(slotInfo.slotDescription, sizeof slotInfo.slotDescription));
    CK_TOKEN_INFO info;
    rv = module->C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK) {
        entry.insert(QStringLiteral("error"), ckrText("C_GetTokenInfo", rv));
        return entry;
    }
    entry.insert(QStringLiteral("label"), padded(info.label, sizeof info.label));
    entry.insert(QStringLiteral("manufacturer"), padded(info.manufacturerID, sizeof info.manufacturerID));
    entry.insert(QStringLiteral("model"), padded(info.model, sizeof info.model));
    entry.insert(QStringLiteral("serial"), padded(info.serialNumber, sizeof info.serialNumber));
    entry.insert(QStringLiteral("flags"), qint64(info.flags));
    entry.insert(QStringLiteral("flagNames"), tokenFlagNames(info.flags));
    entry.insert(QStringLiteral("loginRequired"), (info.flags & CKF_LOGIN_REQUIRED) != 0);
    listCertificates(module, slot, &entry);
    return entry;
}

QJsonObject moduleEntry(CK_FUNCTION_LIST *module)
{
    QJsonObject entry;
    // p11-kit hands back allocated strings, which are released with free once they are copied.
    if (char *name = p11_kit_module_get_name(module)) {
        entry.insert(QStringLiteral("name"), QString::fromUtf8(name));
        free(name);
    }
    if (char *path = p11_kit_module_get_filename(module)) {
        entry.insert(QStringLiteral("path"), QString::fromUtf8(path));
        free(path);
    }
    CK_INFO info;
    CK_RV rv = module->C_GetInfo(&info);
    if (rv == CKR_OK) {
        entry.insert(QStringLiteral("manufacturer"), padded(info.manufacturerID, sizeof info.manufacturerID));
        entry.insert(QStringLiteral("description"), padded(info.libraryDescription, sizeof info.libraryDescription));
        entry.insert(QStringLiteral("libraryVersion"), versionText(info.libraryVersion));
        entry.insert(QStringLiteral("cryptokiVersion"), versionText(info.cryptokiVersion));
    } else {
        entry.insert(QStringLiteral("infoError"), ckrText("C_GetInfo", rv));
    }

    QJsonArray tokens;
    CK_ULONG count = 0;
    // Uses the usual two-call pattern: first the count, then the IDs. CK_TRUE limits the list to
    // slots holding a token. With a count of zero the second call is skipped and the list stays
    // empty.
    rv = module->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slotIds(count);
    if (rv == CKR_OK && count > 0)
        rv = module->C_GetSlotList(CK_TRUE, slotIds.data(), &count);
    if (rv == CKR_OK) {
        // The second call may report fewer slots than the first, so the vector is cut to the
        // smaller count.
        slotIds.resize(std::min<std::size_t>(count, slotIds.size()));
        for (CK_SLOT_ID slot : slotIds)
            tokens.append(slotEntry(module, slot));
    } else {
        entry.insert(QStringLiteral("error"), ckrText("C_GetSlotList", rv));
    }
    entry.insert(QStringLiteral("tokens"), tokens);
    return entry;
}

}  // namespace

QJsonObject listPkcs11Tokens()
{
    QJsonObject result;
    QJsonArray modules;
    const orvane::pkcs11::LoadedModules loaded;
    // When no module loads, p11-kit's last message gives the reason, and "modules" is written as
    // an empty list.
    if (!loaded.loaded()) {
        const char *message = p11_kit_message();
        result.insert(QStringLiteral("error"),
                      QStringLiteral("p11-kit loaded no modules: %1")
                          .arg(message ? QString::fromUtf8(message) : QStringLiteral("no reason given")));
    } else {
        for (CK_FUNCTION_LIST **module = loaded.list(); *module != nullptr; ++module)
            modules.append(moduleEntry(*module));
    }
    result.insert(QStringLiteral("modules"), modules);
    return result;
}
