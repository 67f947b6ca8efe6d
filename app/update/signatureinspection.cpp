/*
 * Reads an Authenticode PKCS#7 SignedData with OpenSSL into SignerFacts, and separately checks a
 * certificate chain against CRLs into RevocationFacts. inspect parses the signature, takes its
 * single signer, then reads the signer certificate. It next loads the trust store, verifies the
 * time stamp, and builds the chain while collecting CRL URLs. The caller fetches those CRLs and
 * hands them with the chain to checkRevocation. Every OpenSSL object is held by Owned, and the
 * thread's error queue is cleared after each step, so lastError reports only the failure that just
 * happened.
 */
#include "update/signatureinspection.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

// Microsoft's unauthenticated attribute that carries an RFC 3161 time-stamp token.
const char kRfc3161TimestampOid[] = "1.3.6.1.4.1.311.3.3.1";

// Gives Owned the matching OpenSSL free function per type. The two stack overloads also free every
// element.
struct Free
{
    void operator()(PKCS7 *p) const { PKCS7_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(X509_STORE *p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX *p) const { X509_STORE_CTX_free(p); }
    void operator()(X509_CRL *p) const { X509_CRL_free(p); }
    void operator()(TS_VERIFY_CTX *p) const { TS_VERIFY_CTX_free(p); }
    void operator()(ASN1_OBJECT *p) const { ASN1_OBJECT_free(p); }
    void operator()(STACK_OF(X509) *p) const { sk_X509_pop_free(p, X509_free); }
    void operator()(STACK_OF(DIST_POINT) *p) const { sk_DIST_POINT_pop_free(p, DIST_POINT_free); }
    void operator()(BIO *p) const { BIO_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// A short text for the last OpenSSL error on this thread (a certificate check's own reason,
// such as "unable to get local issuer certificate", when there is one), then the queue is
// cleared.
QString lastError(const char *fallback)
{
    const char *data = nullptr;
    int flags = 0;
    // Peeks at the newest error without removing it. Certificate-verification failures attach text
    // beginning "Verify error:", and that reason is preferred over the generic one.
    const unsigned long code = ERR_peek_last_error_data(&data, &flags);
    QString text;
    const QLatin1String verifyError("Verify error:");
    if (code && data && (flags & ERR_TXT_STRING)) {
        const QString detail = QString::fromLatin1(data);
        if (detail.startsWith(verifyError))
            text = detail.mid(verifyError.size()).trimmed();
    }
    if (text.isEmpty() && code && ERR_reason_error_string(code))
        text = QString::fromLatin1(ERR_reason_error_string(code));
    ERR_clear_error();
    return text.isEmpty() ? QString::fromLatin1(fallback) : text.left(120);
}

Owned<X509_STORE> loadStore(const QString &bundle)
{
    Owned<X509_STORE> store(X509_STORE_new());
    // A failed load is ignored and its error cleared, so a missing bundle gives an empty store and
    // later verifications find no trusted root.
    if (store && !bundle.isEmpty())
        X509_STORE_load_file(store.get(), QFile::encodeName(bundle).constData());
    ERR_clear_error();
    return store;
}

QString commonNameAt(X509_NAME *name, int index)
{
    const ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char *utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the output and returns a negative length on failure.
    const int length = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
    if (length < 0)
        return QString();
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(utf8), length);
    OPENSSL_free(utf8);
    return text;
}

// Every URI of the certificate's CRL distribution points (any scheme).
QStringList distributionPointsOf(X509 *certificate)
{
    QStringList urls;
    Owned<STACK_OF(DIST_POINT)> points(static_cast<STACK_OF(DIST_POINT) *>(
        X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr)));
    for (int i = 0; points && i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT *point = sk_DIST_POINT_value(points.get(), i);
        // Type 0 is the full-name form; points given as a name relative to the issuer are skipped.
        if (!point->distpoint || point->distpoint->type != 0)
            continue;
        const GENERAL_NAMES *names = point->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, j);
            if (name->type != GEN_URI)
                continue;
            const ASN1_IA5STRING *uri = name->d.uniformResourceIdentifier;
            // The explicit length is passed, so the text does not depend on a terminating zero.
            urls << QString::fromLatin1(reinterpret_cast<const char *>(ASN1_STRING_get0_data(uri)), ASN1_STRING_length(uri));
        }
    }
    return urls;
}

bool isSelfSigned(X509 *certificate) { return (X509_get_extension_flags(certificate) & EXFLAG_SS) != 0; }

QByteArray derOf(X509 *certificate)
{
    unsigned char *out = nullptr;
    const int length = i2d_X509(certificate, &out);
    if (length <= 0)
        return QByteArray();
    QByteArray der(reinterpret_cast<const char *>(out), length);
    OPENSSL_free(out);
    return der;
}

Owned<X509> certificateOf(const QByteArray &der)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    // d2i_X509 returns null for empty or malformed bytes, giving an empty Owned.
    return Owned<X509>(d2i_X509(nullptr, &p, der.size()));
}

QString subjectOf(X509 *certificate)
{
    // X509_NAME_oneline cuts the text to fit the 256-byte buffer.
    char line[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), line, int(sizeof line));
    return QString::fromLatin1(line);
}

void readSigner(X509 *signer, SignerFacts *facts)
{
    X509_NAME *subject = X509_get_subject_name(signer);
    QString name;
    // Each call searches after the previous index, and -1 starts at the beginning. Every CN is
    // counted and name ends as the last one. With two CNs, commonNames is 2 and signerName stays
    // empty.
    for (int index = -1; (index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) >= 0;) {
        ++facts->commonNames;
        name = commonNameAt(subject, index);
    }
    if (facts->commonNames == 1)
        facts->signerName = name;
    const uint32_t flags = X509_get_extension_flags(signer);
    // X509_get_extended_key_usage reports every usage bit when the extension is absent. The
    // EXFLAG_XKUSAGE test keeps a certificate without that extension from counting as code
    // signing.
    facts->codeSigning = (flags & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN);
}

// The time stamp of the primary signature: an RFC 3161 token whose imprint is the hash of the
// signer's signature value, verified against the trusted roots.
void readTimestamp(PKCS7_SIGNER_INFO *signerInfo, STACK_OF(X509) *certificates, X509_STORE *store, SignerFacts *facts)
{
    // The 1 makes OBJ_txt2obj accept only the dotted numeric form.
    const Owned<ASN1_OBJECT> rfc3161(OBJ_txt2obj(kRfc3161TimestampOid, 1));
    const STACK_OF(X509_ATTRIBUTE) *attributes = signerInfo->unauth_attr;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        X509_ATTRIBUTE *attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        const ASN1_OBJECT *type = X509_ATTRIBUTE_get0_object(attribute);
        // Continues scanning, so a later RFC 3161 attribute replaces this problem text with its
        // own result.
        if (OBJ_obj2nid(type) == NID_pkcs9_countersignature) {
            facts->timestamped = true;
            facts->timestampProblem = QStringLiteral("a legacy countersignature, not an RFC 3161 time stamp");
            continue;
        }
        if (OBJ_cmp(type, rfc3161.get()) != 0)
            continue;
        facts->timestamped = true;
        const ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attribute, 0);
        // The token must be the attribute's single value and a SEQUENCE, which holds the token's
        // DER.
        if (X509_ATTRIBUTE_count(attribute) != 1 || !value || value->type != V_ASN1_SEQUENCE) {
            facts->timestampProblem = QStringLiteral("malformed time stamp");
            return;
        }
        const unsigned char *p = value->value.sequence->data;
        Owned<PKCS7> token(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
        Owned<TS_VERIFY_CTX> context(TS_VERIFY_CTX_new());
        if (!token || !context) {
            facts->timestampProblem = lastError("malformed time stamp");
            return;
        }
        // TS_VFY_DATA hashes the data BIO and compares it with the token's imprint; the data here
        // is the signer's signature value.
        TS_VERIFY_CTX_set_flags(context.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
        TS_VERIFY_CTX_set_data(context.get(),
                               BIO_new_mem_buf(signerInfo->enc_digest->data, signerInfo->enc_digest->length));
        // The context frees its store, certificates and data BIO when it is freed. Hence the store
        // gets an extra reference and the certificates go in as an up-referenced copy, leaving the
        // caller's store and the SignedData's stack intact.
        X509_STORE_up_ref(store);
        TS_VERIFY_CTX_set_store(context.get(), store);
        TS_VERIFY_CTX_set_certs(context.get(), X509_chain_up_ref(certificates));
        facts->timestampVerified = TS_RESP_verify_token(context.get(), token.get()) == 1;
        facts->timestampProblem = facts->timestampVerified ? QString() : lastError("time stamp not verified");
        // Only the first RFC 3161 attribute is judged.
        return;
    }
}

// The chain as far as it builds (dates not judged: the signature check does that), and the
// http(s) CRL distribution points of its certificates below the root.
void readChain(X509 *signer, STACK_OF(X509) *certificates, X509_STORE *store, SignerFacts *facts)
{
    Owned<X509_STORE_CTX> context(X509_STORE_CTX_new());
    if (context && X509_STORE_CTX_init(context.get(), store, signer, certificates) == 1) {
        // Dates are not checked, so expired certificates still yield a full chain. The verify
        // result is ignored because only the chain built so far is read.
        X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(context.get()), X509_V_FLAG_NO_CHECK_TIME);
        X509_verify_cert(context.get());
    }
    ERR_clear_error();
    STACK_OF(X509) *chain = context ? X509_STORE_CTX_get0_chain(context.get()) : nullptr;
    const int length = chain ? sk_X509_num(chain) : 0;
    // Without any built chain, the signer alone is reported, so the signer is always first.
    if (length == 0)
        facts->chain << derOf(signer);
    for (int i = 0; i < length; ++i) {
        X509 *certificate = sk_X509_value(chain, i);
        facts->chain << derOf(certificate);
        if (isSelfSigned(certificate))
            continue;
        for (const QString &url : distributionPointsOf(certificate)) {
            // The scheme is the text before the first colon, lowercased, so "HTTP:" counts.
            // Duplicates are dropped and at most kMaxCrlUrls are kept.
            const QString scheme = url.section(QLatin1Char(':'), 0, 0).toLower();
            if ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !facts->crlUrls.contains(url)
                && facts->crlUrls.size() < SignatureInspection::kMaxCrlUrls)
                facts->crlUrls << url;
        }
    }
}

// Shared with the verify callback through the context's app data.
struct RevocationCollector
{
    bool revoked = false;
    QString revokedDetail;
    QString unknownDetail;
};

// Returning 1 on every error lets OpenSSL continue past it, so all certificates of the chain are
// checked. Only the first revoked subject and the first other failure are kept.
int collectRevocation(int ok, X509_STORE_CTX *context)
{
    if (ok)
        return 1;
    auto *collector = static_cast<RevocationCollector *>(X509_STORE_CTX_get_app_data(context));
    const int error = X509_STORE_CTX_get_error(context);
    X509 *certificate = X509_STORE_CTX_get_current_cert(context);
    const QString who = certificate ? subjectOf(certificate) : QStringLiteral("a certificate");
    const QString what = QString::fromLatin1(X509_verify_cert_error_string(error));
    switch (error) {
    // Validity dates are judged elsewhere, so date errors are ignored.
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return 1;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        // Only a certificate that names where its revocation list is must have one.
        if (certificate && distributionPointsOf(certificate).isEmpty())
            return 1;
        break;
    case X509_V_ERR_CERT_REVOKED:
        if (!collector->revoked)
            collector->revokedDetail = who;
        collector->revoked = true;
        return 1;
    default:
        break;
    }
    // Any other failure, such as a stale CRL, a missing issuer or a bad CRL signature, makes the
    // answer Unknown.
    if (collector->unknownDetail.isEmpty())
        collector->unknownDetail = who + QLatin1String(": ") + what;
    return 1;
}

Owned<X509_CRL> crlOf(const QByteArray &bytes)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    // DER is tried first, then PEM; bytes that are neither give null and are skipped by the
    // caller.
    Owned<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, bytes.size()));
    if (!crl) {
        Owned<BIO> bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
        crl.reset(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    }
    ERR_clear_error();
    return crl;
}

}  // namespace

SignerFacts SignatureInspection::inspect(const QByteArray &signatureDer, const QString &trustBundle)
{
    SignerFacts facts;
    ERR_clear_error();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(signatureDer.constData());
    Owned<PKCS7> signature(d2i_PKCS7(nullptr, &p, signatureDer.size()));
    if (!signature || !PKCS7_type_is_signed(signature.get()) || !signature->d.sign) {
        facts.problem = lastError("not a PKCS#7 signature");
        return facts;
    }
    STACK_OF(PKCS7_SIGNER_INFO) *signerInfos = PKCS7_get_signer_info(signature.get());
    // Zero or several SignerInfos are both refused.
    if (!signerInfos || sk_PKCS7_SIGNER_INFO_num(signerInfos) != 1) {
        facts.problem = QStringLiteral("not exactly one signer");
        return facts;
    }
    PKCS7_SIGNER_INFO *signerInfo = sk_PKCS7_SIGNER_INFO_value(signerInfos, 0);
    STACK_OF(X509) *certificates = signature->d.sign->cert;
    // The signer is looked up only by issuer and serial among the carried certificates. A
    // SignerInfo without those leaves signer null.
    X509 *signer = signerInfo->issuer_and_serial
        ? X509_find_by_issuer_and_serial(certificates, signerInfo->issuer_and_serial->issuer,
                                         signerInfo->issuer_and_serial->serial)
        : nullptr;
    if (!signer || !signerInfo->enc_digest) {
        facts.problem = QStringLiteral("the signer's certificate is missing");
        return facts;
    }
    // Set before the trust store loads, so the signer facts stand even when the store cannot be
    // made.
    facts.parsed = true;
    readSigner(signer, &facts);
    const Owned<X509_STORE> store = loadStore(trustBundle);
    if (!store) {
        facts.timestampProblem = QStringLiteral("no trust store");
        return facts;
    }
    readTimestamp(signerInfo, certificates, store.get(), &facts);
    // readTimestamp and readChain each clear their own errors; this final clear also covers the
    // timestamp's success path.
    readChain(signer, certificates, store.get(), &facts);
    ERR_clear_error();
    return facts;
}

RevocationFacts SignatureInspection::checkRevocation(const QList<QByteArray> &chain, const QList<QByteArray> &crls,
                                                     const QString &trustBundle)
{
    RevocationFacts facts;
    ERR_clear_error();
    const Owned<X509_STORE> store = loadStore(trustBundle);
    // The first entry is the leaf; the rest go in as untrusted intermediates, and unreadable ones
    // are skipped.
    const Owned<X509> leaf = chain.isEmpty() ? Owned<X509>() : certificateOf(chain.first());
    Owned<STACK_OF(X509)> untrusted(sk_X509_new_null());
    if (!store || !leaf || !untrusted) {
        facts.detail = QStringLiteral("the signer's certificate is unreadable");
        return facts;
    }
    for (int i = 1; i < chain.size(); ++i) {
        // release hands the certificate to the stack, whose Owned frees it with pop_free.
        if (X509 *certificate = certificateOf(chain.at(i)).release())
            sk_X509_push(untrusted.get(), certificate);
    }
    for (const QByteArray &bytes : crls) {
        // X509_STORE_add_crl takes its own reference, so freeing crl at the end of the loop is
        // fine.
        if (const Owned<X509_CRL> crl = crlOf(bytes))
            X509_STORE_add_crl(store.get(), crl.get());
    }
    Owned<X509_STORE_CTX> context(X509_STORE_CTX_new());
    RevocationCollector collector;
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
        facts.detail = lastError("cannot build the chain");
        return facts;
    }
    // CRL_CHECK_ALL checks every certificate of the chain, not just the leaf. Time checks stay on,
    // so the callback sees the date errors it ignores.
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(context.get()),
                                X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_CTX_set_app_data(context.get(), &collector);
    X509_STORE_CTX_set_verify_cb(context.get(), collectRevocation);
    // The overall result is ignored; the collector alone decides, and Revoked outranks Unknown.
    X509_verify_cert(context.get());
    ERR_clear_error();
    if (collector.revoked) {
        facts.state = RevocationFacts::State::Revoked;
        facts.detail = collector.revokedDetail;
    } else if (!collector.unknownDetail.isEmpty()) {
        facts.detail = collector.unknownDetail;
    } else {
        facts.state = RevocationFacts::State::Good;
    }
    return facts;
}
