/*
 * Parses one DER X.509 certificate with OpenSSL and fills CertificateDetails with the subject and
 * issuer display names, the key algorithm, the first key-usage byte and the validity times. Each
 * helper reads one part and holds what OpenSSL decodes in a unique_ptr with a matching deleter, so
 * early returns free it. Unreadable names or an unreadable algorithm fall back to empty text or
 * "unknown", but dates that do not convert reject the certificate.
 */
#include "certificatedetails.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace orvane::pkcs11 {

namespace {

struct X509Deleter {
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
struct BitStringDeleter {
    void operator()(ASN1_BIT_STRING *bits) const { ASN1_BIT_STRING_free(bits); }
};
struct GeneralNamesDeleter {
    void operator()(GENERAL_NAMES *names) const { GENERAL_NAMES_free(names); }
};

// Converts any ASN.1 string type into a UTF-8 buffer that OpenSSL allocates. A failed conversion
// gives empty text, so a bad entry reads as an empty name and the certificate is still accepted.
std::string utf8Text(const ASN1_STRING *value)
{
    unsigned char *utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return {};
    // The copy uses the explicit length, so an embedded zero byte does not cut the text short.
    std::string text(reinterpret_cast<const char *>(utf8), std::size_t(length));
    OPENSSL_free(utf8);
    return text;
}

std::string entryText(const X509_NAME_ENTRY *entry)
{
    return utf8Text(X509_NAME_ENTRY_get_data(entry));
}

// The first rfc822Name of the alternative-name extension `nid`.
std::optional<std::string> alternativeEmail(X509 *certificate, int nid)
{
    // X509_get_ext_d2i returns null when the extension is absent and when it does not decode; both
    // cases mean no e-mail.
    std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> names(
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, nid, nullptr, nullptr)));
    if (!names)
        return std::nullopt;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_EMAIL)
            return utf8Text(name->d.rfc822Name);
    }
    return std::nullopt;
}

// The name as CertGetNameString's simple display type gives it: the common name, else the
// organisational unit, else the organisation, else the e-mail address (the emailAddress
// attribute, then the alternative name's rfc822Name), else the first attribute.
std::string simpleDisplayName(const X509_NAME *name, X509 *certificate, int alternativeNameNid)
{
    if (name != nullptr) {
        // The list order is the fallback order. Index -1 finds the first entry of each kind.
        for (const int nid :
             {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
            const int index = X509_NAME_get_index_by_NID(name, nid, -1);
            if (index >= 0)
                return entryText(X509_NAME_get_entry(name, index));
        }
    }
    // Reached only when none of the four attributes is present, so an alternative-name e-mail wins
    // over the first attribute.
    if (std::optional<std::string> email = alternativeEmail(certificate, alternativeNameNid))
        return std::move(*email);
    if (name == nullptr || X509_NAME_entry_count(name) == 0)
        return {};
    return entryText(X509_NAME_get_entry(name, 0));
}

std::string publicKeyAlgorithm(X509 *certificate)
{
    const ASN1_OBJECT *algorithm = nullptr;
    X509_PUBKEY *publicKey = X509_get_X509_PUBKEY(certificate);
    // A missing key, a failed parameter lookup or an empty OID all give "unknown".
    if (publicKey == nullptr || !X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT **>(&algorithm), nullptr, nullptr,
                                                         nullptr, publicKey)
        || algorithm == nullptr || OBJ_length(algorithm) == 0)
        return "unknown";
    char oid[128];
    // With no_name set to 1 the OID is written in dotted form, never as a short name. A result
    // that fills the 128-byte buffer may be truncated, so it is treated as unknown.
    const int length = OBJ_obj2txt(oid, sizeof oid, algorithm, 1);
    if (length <= 0 || std::size_t(length) >= sizeof oid)
        return "unknown";
    const std::string text(oid, std::size_t(length));
    // Only these two OIDs get a name; every other algorithm keeps its dotted text.
    if (text == "1.2.840.113549.1.1.1")
        return "RSA";
    if (text == "1.2.840.10045.2.1")
        return "EC";
    return text;
}

std::optional<std::time_t> timeOf(const ASN1_TIME *time)
{
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return std::nullopt;
    // timegm reads the broken-down time as UTC, so the local time zone does not shift it.
    return timegm(&parts);
}

}  // namespace

std::optional<CertificateDetails> CertificateDetails::fromDer(const Bytes &der)
{
    if (der.empty())
        return std::nullopt;
    const unsigned char *cursor = der.data();
    // d2i_X509 advances `cursor`, but any bytes after the first certificate are not checked.
    std::unique_ptr<X509, X509Deleter> certificate(d2i_X509(nullptr, &cursor, long(der.size())));
    if (!certificate)
        return std::nullopt;

    CertificateDetails details;
    details.subject =
        simpleDisplayName(X509_get_subject_name(certificate.get()), certificate.get(), NID_subject_alt_name);
    details.issuer = simpleDisplayName(X509_get_issuer_name(certificate.get()), certificate.get(), NID_issuer_alt_name);
    details.keyAlgorithm = publicKeyAlgorithm(certificate.get());

    // X509_get_ext_d2i sets `critical` to -1 only when the extension is absent. So a null result
    // with any other value means the extension is present but unusable, and it is treated as
    // granting nothing (allowsSigning false). An absent extension leaves keyUsageFirstByte empty,
    // and allowsSigning is then true.
    int critical = 0;
    std::unique_ptr<ASN1_BIT_STRING, BitStringDeleter> usage(static_cast<ASN1_BIT_STRING *>(
        X509_get_ext_d2i(certificate.get(), NID_key_usage, &critical, nullptr)));
    if (usage) {
        const int length = ASN1_STRING_length(usage.get());
        // A digitalSignature-only key usage gives 0x80 here. An empty bit string counts as 0,
        // which allows no signing.
        details.keyUsageFirstByte = length > 0 ? ASN1_STRING_get0_data(usage.get())[0] : 0;
    } else if (critical != -1) {
        // The extension is there but does not decode: it grants nothing.
        details.keyUsageFirstByte = 0;
    }

    const std::optional<std::time_t> from = timeOf(X509_get0_notBefore(certificate.get()));
    const std::optional<std::time_t> to = timeOf(X509_get0_notAfter(certificate.get()));
    // Rejecting a certificate here means isValidAt never compares against the zero defaults.
    if (!from || !to)
        return std::nullopt;
    details.notBefore = *from;
    details.notAfter = *to;
    return details;
}

std::string CertificateDetails::validToDate() const
{
    std::tm parts{};
    // gmtime_r fails only for a time that does not fit a tm; the result is then empty text.
    if (gmtime_r(&notAfter, &parts) == nullptr)
        return {};
    char text[16];
    // Sixteen bytes hold "YYYY-MM-DD" with a four-digit year and the terminator.
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

}  // namespace orvane::pkcs11
