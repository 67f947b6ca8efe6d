#pragma once
// Keys and certificates made with OpenSSL for the token tests (CNG host, native host), and signature checks
// against a certificate's public key.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

struct evp_pkey_st;

namespace testcerts {

enum class KeyType { Rsa, Ec };

class TestKey {
public:
    explicit TestKey(KeyType type);
    ~TestKey();
    TestKey(const TestKey &) = delete;
    TestKey &operator=(const TestKey &) = delete;

    evp_pkey_st *pkey() const { return m_key; }
    QByteArray privateKeyPkcs8Der() const;
    QByteArray publicKeyDer() const;   // SubjectPublicKeyInfo

private:
    evp_pkey_st *m_key = nullptr;
};

struct CertificateSpec {
    QString commonName;                // empty: no CN
    QString organisation;              // empty: no O
    std::optional<QString> keyUsage;   // OpenSSL extension text, e.g. "critical,digitalSignature"
    qint64 notBeforeOffsetSeconds = -3600;
    qint64 notAfterOffsetSeconds = 30 * 24 * 3600;
    QStringList subjectEntries;        // more subject attributes after O and CN, e.g. "OU=Unit"
    QString altNameEmail;              // empty: no subjectAltName
};

// A self-signed certificate for the key, DER encoded.
QByteArray makeCertificate(const TestKey &key, const CertificateSpec &spec);

// How a signature is laid out: RSA PKCS#1 v1.5 or EC r||s (the CNG host's forms), RSA-PSS with
// MGF1 of the same hash and a salt of the digest's length, or a DER ECDSA-Sig-Value.
enum class SignatureForm { Pkcs1OrRawEc, RsaPss, EcdsaDer };

// Checks a signature made over `digest` with the certificate's key.
bool verifyDigestSignature(const QByteArray &certificateDer, const QString &hashFunction, const QByteArray &digest,
                           const QByteArray &signature, SignatureForm form = SignatureForm::Pkcs1OrRawEc);

QByteArray sha256(const QByteArray &bytes);
QByteArray sha1(const QByteArray &bytes);

}  // namespace testcerts
