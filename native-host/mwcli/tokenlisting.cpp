#include "tokenlisting.h"

#include <p11-kit/p11-kit.h>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <QJsonArray>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

QString ckrText(const char *call, CK_RV rv)
{
    return QStringLiteral("%1 failed with CKR 0x%2").arg(QLatin1String(call)).arg(qulonglong(rv), 8, 16, QLatin1Char('0'));
}

// PKCS#11 pads its fixed-size text fields with spaces.
QString paddedText(const CK_UTF8CHAR *field, std::size_t size)
{
    std::size_t end = size;
    while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == '\0'))
        --end;
    return QString::fromUtf8(reinterpret_cast<const char *>(field), int(end));
}

QString versionText(const CK_VERSION &version)
{
    return QStringLiteral("%1.%2").arg(version.major).arg(version.minor);
}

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

bool attributeBytes(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, std::vector<unsigned char> *value)
{
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    if (module->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK
        || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    value->resize(attribute.ulValueLen);
    attribute.pValue = value->data();
    if (module->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK
        || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    value->resize(attribute.ulValueLen);
    return true;
}

// The distinguished name in RFC 2253 form, from a DER Name.
QString nameText(X509_NAME *name)
{
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return QString();
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    const QString text = QString::fromUtf8(data, int(size));
    BIO_free(bio);
    return text;
}

QJsonObject certificateEntry(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    QJsonObject entry;
    std::vector<unsigned char> bytes;
    if (attributeBytes(module, session, object, CKA_LABEL, &bytes))
        entry.insert(QStringLiteral("label"), QString::fromUtf8(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())));
    if (attributeBytes(module, session, object, CKA_VALUE, &bytes)) {
        const unsigned char *cursor = bytes.data();
        if (X509 *certificate = d2i_X509(nullptr, &cursor, long(bytes.size()))) {
            entry.insert(QStringLiteral("subject"), nameText(X509_get_subject_name(certificate)));
            X509_free(certificate);
            return entry;
        }
    }
    if (attributeBytes(module, session, object, CKA_SUBJECT, &bytes)) {
        const unsigned char *cursor = bytes.data();
        if (X509_NAME *name = d2i_X509_NAME(nullptr, &cursor, long(bytes.size()))) {
            entry.insert(QStringLiteral("subject"), nameText(name));
            X509_NAME_free(name);
            return entry;
        }
    }
    entry.insert(QStringLiteral("error"), QStringLiteral("The certificate's subject could not be read."));
    return entry;
}

// The public certificate objects of a token, read in a session without login.
void listCertificates(CK_FUNCTION_LIST *module, CK_SLOT_ID slot, QJsonObject *token)
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv = module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        token->insert(QStringLiteral("certificatesError"), ckrText("C_OpenSession", rv));
        return;
    }
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE filter = {CKA_CLASS, &certificateClass, sizeof certificateClass};
    QJsonArray certificates;
    rv = module->C_FindObjectsInit(session, &filter, 1);
    if (rv == CKR_OK) {
        CK_OBJECT_HANDLE objects[64];
        CK_ULONG count = 0;
        while ((rv = module->C_FindObjects(session, objects, 64, &count)) == CKR_OK && count > 0) {
            for (CK_ULONG i = 0; i < count; ++i)
                certificates.append(certificateEntry(module, session, objects[i]));
        }
        module->C_FindObjectsFinal(session);
        if (rv != CKR_OK)
            token->insert(QStringLiteral("certificatesError"), ckrText("C_FindObjects", rv));
    } else {
        token->insert(QStringLiteral("certificatesError"), ckrText("C_FindObjectsInit", rv));
    }
    module->C_CloseSession(session);
    token->insert(QStringLiteral("certificates"), certificates);
}

QJsonObject slotEntry(CK_FUNCTION_LIST *module, CK_SLOT_ID slot)
{
    QJsonObject entry{{QStringLiteral("slotId"), qint64(slot)}};
    CK_SLOT_INFO slotInfo;
    CK_RV rv = module->C_GetSlotInfo(slot, &slotInfo);
    if (rv == CKR_OK)
        entry.insert(QStringLiteral("slotDescription"), paddedText(slotInfo.slotDescription, sizeof slotInfo.slotDescription));
    CK_TOKEN_INFO info;
    rv = module->C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK) {
        entry.insert(QStringLiteral("error"), ckrText("C_GetTokenInfo", rv));
        return entry;
    }
    entry.insert(QStringLiteral("label"), paddedText(info.label, sizeof info.label));
    entry.insert(QStringLiteral("manufacturer"), paddedText(info.manufacturerID, sizeof info.manufacturerID));
    entry.insert(QStringLiteral("model"), paddedText(info.model, sizeof info.model));
    entry.insert(QStringLiteral("serial"), paddedText(info.serialNumber, sizeof info.serialNumber));
    entry.insert(QStringLiteral("flags"), qint64(info.flags));
    entry.insert(QStringLiteral("flagNames"), tokenFlagNames(info.flags));
    entry.insert(QStringLiteral("loginRequired"), (info.flags & CKF_LOGIN_REQUIRED) != 0);
    listCertificates(module, slot, &entry);
    return entry;
}

QJsonObject moduleEntry(CK_FUNCTION_LIST *module)
{
    QJsonObject entry;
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
        entry.insert(QStringLiteral("manufacturer"), paddedText(info.manufacturerID, sizeof info.manufacturerID));
        entry.insert(QStringLiteral("description"), paddedText(info.libraryDescription, sizeof info.libraryDescription));
        entry.insert(QStringLiteral("libraryVersion"), versionText(info.libraryVersion));
        entry.insert(QStringLiteral("cryptokiVersion"), versionText(info.cryptokiVersion));
    } else {
        entry.insert(QStringLiteral("infoError"), ckrText("C_GetInfo", rv));
    }

    QJsonArray tokens;
    CK_ULONG count = 0;
    rv = module->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slotIds(count);
    if (rv == CKR_OK && count > 0)
        rv = module->C_GetSlotList(CK_TRUE, slotIds.data(), &count);
    if (rv == CKR_OK) {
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
    CK_FUNCTION_LIST **loaded = p11_kit_modules_load_and_initialize(0);
    if (loaded == nullptr) {
        const char *message = p11_kit_message();
        result.insert(QStringLiteral("error"),
                      QStringLiteral("p11-kit loaded no modules: %1")
                          .arg(message ? QString::fromUtf8(message) : QStringLiteral("no reason given")));
    } else {
        for (CK_FUNCTION_LIST **module = loaded; *module != nullptr; ++module)
            modules.append(moduleEntry(*module));
        p11_kit_modules_finalize_and_release(loaded);
    }
    result.insert(QStringLiteral("modules"), modules);
    return result;
}
