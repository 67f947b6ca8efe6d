#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class QProcess;
class QTemporaryFile;

// Checks the Authenticode signature of a downloaded installer in a child process and reports
// one JSON object on its standard output: `Status` (the Authenticode status name, "Valid" only
// when the signature matches the file and its chain verifies to a trusted root), `SignerName`
// (the simple name, CN, of the signer certificate, or "") and `Timestamped` (a time-stamp
// countersignature is present).
//
// Windows: "powershell.exe" with "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
// "-EncodedCommand" and the script below as Base64 of its UTF-16LE text, in the system
// environment plus ORVANE_SIGN_UPDATE_PATH = the installer path; its output is the object as
// the script prints it:
//   $ErrorActionPreference='Stop';$s=Get-AuthenticodeSignature -LiteralPath $env:ORVANE_SIGN_UPDATE_PATH;
//   $n=if($null-ne $s.SignerCertificate){$s.SignerCertificate.GetNameInfo(
//   [System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName,$false)}else{''};
//   [pscustomobject]@{Status=[string]$s.Status;SignerName=[string]$n;Timestamped=($null-ne
//   $s.TimeStamperCertificate)}|ConvertTo-Json -Compress
// (one line in the program, without the breaks shown here).
//
// Linux (authenticodecheck_linux.cpp): "osslsigncode verify" on the same file, the same
// Windows installer format, with the system CA bundle as trusted roots for the signature and
// the time stamp; its report is turned into the same three facts. While
// ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED is on, the PEM certificate named by
// ORVANE_SIGN_UPDATE_TEST_ROOT is trusted as well (never in a normal run).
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

    // False when the check cannot be started; finished() follows a true return exactly once.
    bool start(const QString &installerPath);
    bool isRunning() const;
    Outcome outcome() const { return m_outcome; }

    // How long a check may take before it is stopped and counted as failed.
    static constexpr int kTimeLimitMs = 120000;

signals:
    void finished();

private:
    void collect();

    QPointer<QProcess> m_process;
    QTemporaryFile *m_trustBundle = nullptr;
    QString m_installerPath;
    Outcome m_outcome;
};
