#pragma once
// What the Authenticode signature of an installer says about its signer, read with OpenSSL from
// the PKCS#7 SignedData that "osslsigncode extract-signature" takes out of the file (Linux only;
// part of the signature check of authenticodecheck_linux.cpp):
//   - the signer certificate (the one the only SignerInfo names by issuer and serial), its
//     subject's common names found by their NID (so text inside another attribute never counts),
//     and whether its extended key usage names code signing;
//   - the RFC 3161 time stamp attached to the primary signature, verified on its own (its
//     signature, its imprint of the signer's signature value, the time-stamping authority's chain
//     to a trusted root);
//   - the chain as far as it builds, with the CRL distribution points of its certificates;
//   - and, given the CRLs fetched for those points, whether a certificate of the chain is revoked.
//
// Threading: pure functions over bytes and a trust-bundle path; they run on worker threads and
// share nothing. Failures end in the facts' problem texts, never in an exception.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

struct SignerFacts
{
    bool parsed = false;              // a SignedData with exactly one signer whose certificate it carries
    QString problem;                  // why it could not be read (when not parsed)
    QString signerName;               // the subject's CN when it holds exactly one, else empty
    int commonNames = 0;              // how many CN attributes the subject holds
    bool codeSigning = false;         // the extended key usage is present and names code signing
    bool timestamped = false;         // a time stamp is attached to the primary signature
    bool timestampVerified = false;   // ... and it verified
    QString timestampProblem;         // why it did not verify
    QList<QByteArray> chain;          // DER certificates, the signer first, as far as the chain builds
    QStringList crlUrls;              // http(s) CRL distribution points of the chain (roots left out)
};

struct RevocationFacts
{
    enum class State { Good, Revoked, Unknown };
    State state = State::Unknown;
    QString detail;                   // which certificate and why, for Revoked and Unknown
};

class SignatureInspection
{
public:
    // `trustBundle`: PEM file of the trusted roots (the time stamp's and the chain's).
    static SignerFacts inspect(const QByteArray &signatureDer, const QString &trustBundle);

    // Checks every certificate of `chain` that names a CRL distribution point against `crls`
    // (DER or PEM) at the current time. A certificate whose CRL is missing, stale, or not signed
    // by its issuer makes the answer Unknown; a listed one makes it Revoked. Certificate
    // validity dates are not judged here (the signature check judges them at the time stamp).
    static RevocationFacts checkRevocation(const QList<QByteArray> &chain, const QList<QByteArray> &crls,
                                           const QString &trustBundle);

    static constexpr int kMaxCrlUrls = 8;
};
