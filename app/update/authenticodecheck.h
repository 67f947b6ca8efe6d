#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QNetworkAccessManager;

// Checks the Authenticode signature of a downloaded installer and reports one JSON object of
// facts, which the updater judges:
//   `Status`            the Authenticode status name: "Valid" only when the signature matches the
//                       file and its chain verifies to a trusted root; else "NotSigned",
//                       "HashMismatch", "NotTrusted" or "UnknownError";
//   `SignerName`        the signer certificate's common name (CN), found by its attribute type,
//                       when the subject holds exactly one; else "";
//   `Timestamped`       a time stamp is attached to the primary signature;
//   `TimestampVerified` that time stamp's own signature verified to a trusted root;
//   `CodeSigning`       the signer certificate's extended key usage names code signing;
//   `Revocation`        "Good", "Revoked", "Unknown" (could not be checked) or "NotChecked"
//                       (the signature failed before revocation mattered);
//   `TimedOut`          the whole check ran past kTimeLimitMs and was stopped;
//   `Detail`            a short English text on what went wrong, for messages.
//
// Windows: "powershell.exe" with "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
// "-EncodedCommand" and the script below as Base64 of its UTF-16LE text, in the system
// environment plus ORVANE_SIGN_UPDATE_PATH = the installer path:
//   $ErrorActionPreference='Stop';$s=Get-AuthenticodeSignature -LiteralPath $env:ORVANE_SIGN_UPDATE_PATH;
//   $n=if($null-ne $s.SignerCertificate){$s.SignerCertificate.GetNameInfo(
//   [System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName,$false)}else{''};
//   [pscustomobject]@{Status=[string]$s.Status;SignerName=[string]$n;Timestamped=($null-ne
//   $s.TimeStamperCertificate)}|ConvertTo-Json -Compress
// (one line in the program, without the breaks shown here). Planned: the script adds the other
// facts from the same objects (the CN by OID 2.5.4.3 of SignerCertificate.SubjectName, its
// EnhancedKeyUsageList, the time stamp's SignedCms.CheckSignature, an X509Chain with online
// revocation and a URL retrieval timeout) and is given the installer through a handle that
// denies writers, so it checks the file the hash was taken from.
//
// Linux (authenticodecheck_linux.cpp), all on the installer's open descriptor (/dev/fd/N in the
// child), never by name: "osslsigncode extract-signature" takes the PKCS#7 signature out;
// OpenSSL reads the signer, its key usage and the time stamp from it (signatureinspection.h);
// "osslsigncode verify" checks that the signature matches the file and its chain, without
// fetching revocation lists itself; then the revocation lists named by the chain are fetched
// through the given network manager within kRevocationLimitMs and checked with OpenSSL.
// osslsigncode is run by its absolute path (ORVANE_OSSLSIGNCODE_PATH at build time,
// /usr/bin/osslsigncode by default), never looked up in PATH. Trusted roots: the system CA
// bundle, plus the test root while the updater's test switches allow it (updatetestswitches.h).
// The extracted signature and the trust bundle live in a private folder of the check beside the
// installer, removed when the check ends.
//
// Threading: GUI thread; the OpenSSL steps run on the global thread pool. The check owns every
// process, reply and worker it starts; cancel() or destruction ends them (a process is killed)
// without a finished() signal.
class AuthenticodeCheck : public QObject
{
    Q_OBJECT
public:
    struct Outcome
    {
        bool exitedNormally = false;
        int exitCode = -1;
        QByteArray output;        // the JSON object described above
        QString errorText;        // the check's error output, trimmed
    };

    explicit AuthenticodeCheck(QObject *parent = nullptr);
    ~AuthenticodeCheck() override;

    // Where revocation lists are fetched from (the updater's own manager); without one the
    // check makes its own.
    void setNetworkAccessManager(QNetworkAccessManager *network);
    void setRevocationLimitMs(int ms) { m_revocationLimitMs = ms; }

    // Whether the check's program is there; `why` says what is missing.
    static bool isAvailable(QString *why = nullptr);

    // Checks the installer. `descriptor` is the caller's open, read-only descriptor of it (kept
    // open by the caller until finished()); with -1 the check opens `installerPath` itself.
    // False when the check cannot be started; finished() follows a true return exactly once.
    bool start(const QString &installerPath, int descriptor = -1);
    void cancel();
    bool isRunning() const;
    Outcome outcome() const { return m_outcome; }

    // How long a whole check may take before it is stopped and counted as failed.
    static constexpr int kTimeLimitMs = 120000;
    // How long fetching the revocation lists may take.
    static constexpr int kRevocationLimitMs = 20000;

    // Tests point the check at another program path (a missing one, for instance).
    static void setProgramPathForTesting(const QString &path);

signals:
    void finished();

private:
    struct Run;
    std::unique_ptr<Run> m_run;
    quint64 m_generation = 0;   // a finished() queued by an earlier run is dropped
    Outcome m_outcome;
    QNetworkAccessManager *m_network = nullptr;
    int m_revocationLimitMs = kRevocationLimitMs;
};
