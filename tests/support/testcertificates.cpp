/*
 * Builds throwaway OpenSSL keys and self-signed DER certificates for tests, and checks signatures
 * against a certificate's public key. TestKey owns one EVP_PKEY, generated in its constructor and
 * freed in its destructor, and exports it as PKCS#8 or SubjectPublicKeyInfo DER. makeCertificate
 * reads pkey() to fill and sign an X509. verifyDigestSignature parses such DER back, takes its
 * key, sets the RSA padding or rewrites a raw EC signature as DER, then verifies an already
 * computed digest.
 */
#include "testcertificates.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "sha2digest.h"

#include <QCryptographicHash>

namespace testcerts {

TestKey::TestKey(KeyType type)
{
    // RSA keys are 2048 bits; any other KeyType gives a P-256 EC key.
    m_key = type == KeyType::Rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
}

TestKey::~TestKey()
{
    EVP_PKEY_free(m_key);
}

QByteArray TestKey::privateKeyPkcs8Der() const
{
    unsigned char *der = nullptr;
    PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(m_key);
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    // A failed encoding gives a negative length; clamping it to 0 yields an empty array instead of
    // a negative size.
    const QByteArray bytes(reinterpret_cast<const char *>(der), length > 0 ? length : 0);
    OPENSSL_free(der);
    return bytes;
}

QByteArray TestKey::publicKeyDer() const
{
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(m_key, &der);
    const QByteArray bytes(reinterpret_cast<const char *>(der), length > 0 ? length : 0);
    OPENSSL_free(der);
    return bytes;
}

namespace {

void addExtension(X509 *certificate, int nid, const QString &text)
{
    X509V3_CTX context;
    // The certificate is passed as both issuer and subject because every certificate made here is
    // self-signed.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const QByteArray latin1 = text.toLatin1();
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, latin1.constData());
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

void addNameEntry(X509_NAME *name, const char *field, const QString &value)
{
    // An empty value adds no attribute, so an empty CN or O is simply left out of the subject.
    if (value.isEmpty())
        return;
    const QByteArray utf8 = value.toUtf8();
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(utf8.constData()),
                               int(utf8.size()), -1, 0);
}

}  // namespace

QByteArray makeCertificate(const TestKey &key, const CertificateSpec &spec)
{
    // The counter is shared by all calls in the process: the first certificate gets serial 1001,
    // the next 1002, so certificates made in one run never share a serial.
    static long serial = 1000;
    X509 *certificate = X509_new();
    // Version value 2 means X.509 v3, which the extensions added below require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), ++serial);
    // The offsets are relative to now: the defaults of -3600 and 30*24*3600 make the certificate
    // valid from one hour ago for 30 days.
    X509_gmtime_adj(X509_getm_notBefore(certificate), long(spec.notBeforeOffsetSeconds));
    X509_gmtime_adj(X509_getm_notAfter(certificate), long(spec.notAfterOffsetSeconds));
    X509_set_pubkey(certificate, key.pkey());
    X509_NAME *name = X509_get_subject_name(certificate);
    addNameEntry(name, "O", spec.organisation);
    addNameEntry(name, "CN", spec.commonName);
    for (const QString &entry : spec.subjectEntries) {
        // For "OU=Unit", equals is 2, so the field is "OU" and the value is "Unit".
        const qsizetype equals = entry.indexOf('=');
        addNameEntry(name, entry.left(equals).toLatin1().constData(), entry.mid(equals + 1));
    }
    // The issuer is copied from the finished subject, including the extra entries, which makes the
    // certificate self-signed.
    X509_set_issuer_name(certificate, name);
    if (spec.keyUsage)
        addExtension(certificate, NID_key_usage, *spec.keyUsage);
    if (!spec.altNameEmail.isEmpty())
        addExtension(certificate, NID_subject_alt_name, QStringLiteral("email:") + spec.altNameEmail);
    // Signing comes after every field and extension, because any later change would invalidate the
    // signature.
    X509_sign(certificate, key.pkey(), EVP_sha256());
    unsigned char *der = nullptr;
    const int length = i2d_X509(certificate, &der);
    const QByteArray bytes(reinterpret_cast<const char *>(der), length > 0 ? length : 0);
    OPENSSL_free(der);
    X509_free(certificate);
    return bytes;
}

bool verifyDigestSignature(const QByteArray &certificateDer, const QString &hashFunction, const QByteArray &digest,
                           const QByteArray &signature, SignatureForm form)
{
    const unsigned char *cursor = reinterpret_cast<const unsigned char *>(certificateDer.constData());
    X509 *certificate = d2i_X509(nullptr, &cursor, certificateDer.size());
    if (certificate == nullptr)
        return false;
    EVP_PKEY *publicKey = X509_get_pubkey(certificate);
    // X509_get_pubkey returns its own reference, so the certificate can be freed here and
    // publicKey is freed at the end.
    X509_free(certificate);
    if (publicKey == nullptr)
        return false;

    QByteArray toVerify = signature;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(publicKey, nullptr);
    bool ok = context != nullptr && EVP_PKEY_verify_init(context) == 1;
    // Any key that is not RSA is handled as EC in the branch below.
    if (ok && EVP_PKEY_get_base_id(publicKey) == EVP_PKEY_RSA) {
        // Any name other than SHA-256 or SHA-384 selects SHA-512.
        const EVP_MD *md = hashFunction == QLatin1String("SHA-256") ? EVP_sha256()
            : hashFunction == QLatin1String("SHA-384")              ? EVP_sha384()
                                                                     : EVP_sha512();
        if (form == SignatureForm::RsaPss)
            ok = EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) == 1
                && EVP_PKEY_CTX_set_signature_md(context, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(context, md) == 1
                && EVP_PKEY_CTX_set_rsa_pss_saltlen(context, RSA_PSS_SALTLEN_DIGEST) == 1;
        else
            ok = EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1
                && EVP_PKEY_CTX_set_signature_md(context, md) == 1;
    } else if (ok && form != SignatureForm::EcdsaDer) {
        // r||s into the DER form OpenSSL verifies.
        const int half = int(signature.size() / 2);
        // A 64-byte P-256 signature, for example, splits into a 32-byte r and a 32-byte s.
        ECDSA_SIG *sig = ECDSA_SIG_new();
        BIGNUM *r = BN_bin2bn(reinterpret_cast<const unsigned char *>(signature.constData()), half, nullptr);
        BIGNUM *s = BN_bin2bn(reinterpret_cast<const unsigned char *>(signature.constData()) + half, half, nullptr);
        // set0 hands r and s over to sig, so freeing sig also frees them.
        ECDSA_SIG_set0(sig, r, s);
        unsigned char *der = nullptr;
        const int length = i2d_ECDSA_SIG(sig, &der);
        toVerify = QByteArray(reinterpret_cast<const char *>(der), length > 0 ? length : 0);
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
    }
    // The digest is verified as given, with no further hashing; only a result of 1 counts, so
    // errors and mismatches both give false.
    ok = ok
        && EVP_PKEY_verify(context, reinterpret_cast<const unsigned char *>(toVerify.constData()), toVerify.size(),
                           reinterpret_cast<const unsigned char *>(digest.constData()), digest.size())
            == 1;
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(publicKey);
    return ok;
}

QByteArray sha256(const QByteArray &bytes)
{
    const std::vector<unsigned char> digest =
        orvane::Sha2Digest::bytesOf(orvane::Sha2Algorithm::Sha256, bytes.constData(), std::size_t(bytes.size()));
    return QByteArray(reinterpret_cast<const char *>(digest.data()), int(digest.size()));
}

QByteArray sha1(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
}

}  // namespace testcerts
