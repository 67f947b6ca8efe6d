// UpdateManager: SHA-512, signature and version checks, the readiness record and the installer
// start.
#include "update/updatemanager.h"

#include "update/authenticodecheck.h"
#include "update/highestversionrecord.h"
#include "update/installerlauncher.h"
#include "update/semanticversion.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMessageBox>
#include <QSaveFile>
#include <QtConcurrent>

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// The product name that the installer's version resource must state, checked in
// onSignatureFinished.
const QString kProduct = QStringLiteral("Orvane Sign Next");
// The signer name judgeSignature requires, compared exactly.
const QString kPublisher = QStringLiteral("Quorvent, UAB");

// Guards the test launcher between setInstallerLauncherForTesting and launchInstaller.
std::mutex g_launcherMutex;
UpdateManager::InstallerLauncherFunction g_launcherForTesting;

// The override is copied under the lock and called after the lock is released, so a slow launcher
// never holds the mutex. Without an override, the installer is started from the verified
// descriptor.
bool launchInstaller(const QString &path, int verifiedDescriptor)
{
    UpdateManager::InstallerLauncherFunction launcher;
    {
        std::lock_guard<std::mutex> lock(g_launcherMutex);
        launcher = g_launcherForTesting;
    }
    return launcher ? launcher(path) : InstallerLauncher::startDetached(path, verifiedDescriptor);
}

// What the signature check's facts come to, with a short reason for messages.
struct SignatureVerdict
{
    // RevocationUnknown is neither trusted nor refused: the installer is kept and checked again
    // later.
    enum class Kind { Trusted, Refused, RevocationUnknown };
    Kind kind = Kind::Refused;
    QString reason;
};

QString withDetail(const QString &reason, const QString &detail)
{
    return detail.isEmpty() ? reason : reason + QLatin1String(" (") + detail + QLatin1Char(')');
}

// Rules are tried in a fixed order and the first that fails names the reason. Only when every rule
// passes and Revocation is "Good" is the verdict Trusted. For example, Status "Valid", the right
// signer, code signing, a verified time stamp and exit code 0, but Revocation "Unknown", gives
// RevocationUnknown.
SignatureVerdict judgeSignature(const AuthenticodeCheck::Outcome &outcome)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(outcome.output.trimmed(), &parseError);
    const QJsonObject facts = document.object();
    const QString status = facts.value(QLatin1String("Status")).toString();
    const QString signer = facts.value(QLatin1String("SignerName")).toString();
    const QString detail = facts.value(QLatin1String("Detail")).toString();
    const QString revocation = facts.value(QLatin1String("Revocation")).toString();
    auto refused = [](const QString &reason) { return SignatureVerdict{SignatureVerdict::Kind::Refused, reason}; };

    if (facts.value(QLatin1String("TimedOut")).toBool())
        return refused(QStringLiteral("check timed out"));
    // A parse failure leaves facts empty, so the TimedOut test above can only fire on output that
    // parsed.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return refused(QStringLiteral("signature check failed"));
    if (status == QLatin1String("NotSigned"))
        return refused(QStringLiteral("not signed"));
    if (status == QLatin1String("HashMismatch"))
        return refused(QStringLiteral("signature does not match the file"));
    if (signer != kPublisher)
        return refused(withDetail(QStringLiteral("wrong signer"),
                                  signer.isEmpty() ? QStringLiteral("no single common name") : signer));
    if (!facts.value(QLatin1String("CodeSigning")).toBool())
        return refused(QStringLiteral("no code-signing usage"));
    if (status == QLatin1String("NotTrusted"))
        return refused(withDetail(QStringLiteral("chain not trusted"), detail));
    if (!facts.value(QLatin1String("Timestamped")).toBool())
        return refused(QStringLiteral("time stamp missing"));
    if (!facts.value(QLatin1String("TimestampVerified")).toBool())
        return refused(withDetail(QStringLiteral("time stamp not verified"), detail));
    // A "Valid" status is not enough: the checking process itself must also have exited normally
    // with code 0.
    if (status != QLatin1String("Valid") || !outcome.exitedNormally || outcome.exitCode != 0)
        return refused(withDetail(QStringLiteral("signature check failed"), detail));
    if (revocation == QLatin1String("Revoked"))
        return refused(withDetail(QStringLiteral("certificate revoked"), detail));
    // Any value other than "Good" or "Revoked", including a missing one, counts as not checkable
    // rather than refused.
    if (revocation != QLatin1String("Good"))
        return SignatureVerdict{SignatureVerdict::Kind::RevocationUnknown,
                                withDetail(QStringLiteral("revocation not checkable"), detail)};
    return SignatureVerdict{SignatureVerdict::Kind::Trusted, QString()};
}

}  // namespace

void UpdateManager::setInstallerLauncherForTesting(InstallerLauncherFunction launcher)
{
    std::lock_guard<std::mutex> lock(g_launcherMutex);
    g_launcherForTesting = std::move(launcher);
}

// Starts the path to installing an installer already on disk. It verifies the file again with
// purpose Confirm, which asks the user once the checks pass. Any other state, or a missing file,
// is reported as needing a new download.
void UpdateManager::applyUpdate()
{
    if (packaged())
        return;
    // A running check is dropped so that it cannot hold a ready installer back.
    if (installableDuringCheck())
        dropFeedCheck();
    if (isRunning())
        return;
    const bool installable = m_state == QLatin1String("ready") || m_state == QLatin1String("install_failed");
    // The state alone is not enough: the file must still exist as a regular file.
    if (installable && !m_installerPath.isEmpty() && QFileInfo(m_installerPath).isFile()) {
        startVerification(VerifyPurpose::Confirm);
        return;
    }
    failStep(FailureKind::Download, QStringLiteral("download_failed"), tr("Naujinimo failą reikia atsisiųsti dar kartą."));
}

void UpdateManager::closeInstallerDescriptor()
{
    // Safe to call repeatedly, because -1 marks "no descriptor".
    if (m_installerDescriptor >= 0)
        ::close(m_installerDescriptor);
    m_installerDescriptor = -1;
}

// Refuses while a hash or signature step still runs, so two verifications never share
// m_installerDescriptor.
void UpdateManager::startVerification(VerifyPurpose purpose)
{
    if (m_hashWatcher->isRunning() || m_signature->isRunning() || m_installerPath.isEmpty())
        return;
    m_verifyPurpose = purpose;
    setState(QStringLiteral("verifying"), tr("Tikrinama naujinimo SHA-512 kontrolinė suma."));
    // One descriptor for the digest, the version resource, the signature and the start.
    closeInstallerDescriptor();
    // O_NOFOLLOW refuses a symbolic link at the final path component, and O_CLOEXEC keeps the
    // descriptor out of other children. The digest, version read, signature check and launcher all
    // use this one descriptor, so they all see the same opened file even if the path is replaced
    // meanwhile.
    m_installerDescriptor = ::open(QFile::encodeName(m_installerPath).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (m_installerDescriptor < 0) {
        failStep(FailureKind::Verification, QStringLiteral("verify_failed"),
                 tr("Nepavyko perskaityti naujinimo kontrolinės sumos."));
        return;
    }
    // The digest and version resource are read off the GUI thread. The result comes back through
    // m_hashWatcher.
    m_hashWatcher->setFuture(QtConcurrent::run(&UpdateManager::inspectInstaller, m_installerDescriptor));
}

void UpdateManager::onHashFinished()
{
    const InstallerInspection inspection = m_hashWatcher->result();
    // An empty digest means the file could not be read.
    if (inspection.sha512.isEmpty()) {
        failStep(FailureKind::Verification, QStringLiteral("verify_failed"),
                 tr("Nepavyko perskaityti naujinimo kontrolinės sumos."));
        return;
    }
    if (inspection.sha512 != m_manifest.sha512) {
        failStep(FailureKind::Verification, QStringLiteral("verify_failed"),
                 tr("Naujinimo SHA-512 kontrolinė suma neteisinga."));
        return;
    }
    // Kept for onSignatureFinished, which compares it with the manifest's version once the
    // signature is trusted.
    m_installerVersion = inspection.version;
    setState(QStringLiteral("verifying"), tr("Tikrinamas naujinimo skaitmeninis parašas."));
    m_signature->setRevocationLimitMs(deadlines().revocationMs);
    if (!m_signature->start(m_installerPath, m_installerDescriptor)) {
        failStep(FailureKind::Verification, QStringLiteral("verify_failed"),
                 tr("Nepavyko paleisti Windows skaitmeninio parašo tikrinimo."));
    }
}

void UpdateManager::onSignatureFinished()
{
    const SignatureVerdict verdict = judgeSignature(m_signature->outcome());
    const QString untrusted = tr("Naujinimo skaitmeninis parašas nepatikimas. Diegimas sustabdytas. %1");
    if (verdict.kind == SignatureVerdict::Kind::RevocationUnknown) {
        keepUncheckedInstaller(verdict.reason);
        return;
    }
    if (verdict.kind == SignatureVerdict::Kind::Refused) {
        failStep(FailureKind::Verification, QStringLiteral("verify_failed"), untrusted.arg(verdict.reason));
        return;
    }
    // The signed installer must be the release the feed announced, not another signed program
    // or an older release under a newer number.
    if (!m_installerVersion.states(kProduct, m_manifest.version)) {
        failStep(FailureKind::Verification, QStringLiteral("verify_failed"),
                 untrusted.arg(withDetail(QStringLiteral("version resource missing or different"),
                                          m_installerVersion.describe())));
        return;
    }
    // Refuses a manifest version below the highest one ever verified. For example, a stored 2.4.0
    // and a manifest 2.3.9 compare below zero and are refused. An empty record means nothing has
    // been seen yet.
    const QString highest = HighestVersionRecord::load();
    if (!highest.isEmpty()
        && SemanticVersion::compare(SemanticVersion::parse(m_manifest.version), SemanticVersion::parse(highest)) < 0) {
        failStep(FailureKind::Verification, QStringLiteral("verify_failed"),
                 untrusted.arg(QStringLiteral("older than a version already seen (%1)").arg(highest)));
        return;
    }
    QString recordError;
    // A failed save is only logged: the installer still counts as verified.
    if (!HighestVersionRecord::raise(m_manifest.version, &recordError))
        qWarning("Orvane Sign updater: the highest version seen could not be saved: %s", qUtf8Printable(recordError));
    m_installerVerified = true;

    // Launch keeps the descriptor open so the launcher starts exactly the file just checked.
    if (m_verifyPurpose == VerifyPurpose::Launch) {
        setState(QStringLiteral("ready"), tr("Orvane Sign %1 naujinimas paruoštas diegti.").arg(m_manifest.version));
        launchVerifiedInstaller();
        return;
    }
    // Other purposes release the descriptor here. A later Launch verification opens the file
    // again.
    closeInstallerDescriptor();
    QString saveError;
    if (writeReadinessRecord(&saveError)) {
        setState(QStringLiteral("ready"), tr("Orvane Sign %1 naujinimas paruoštas diegti.").arg(m_manifest.version));
    } else {
        const QString message = tr("Orvane Sign %1 naujinimas paruoštas diegti, bet jo parengties įrašo išsaugoti "
                                   "nepavyko (%2): iš naujo paleidus programą, naujinimą reikės atsisiųsti dar kartą.")
                                    .arg(m_manifest.version, saveError);
        qWarning("Orvane Sign updater: %s", qUtf8Printable(message));
        setState(QStringLiteral("ready"), message);
    }
    if (m_verifyPurpose == VerifyPurpose::Confirm)
        confirmAndInstall();
}

// Reached when the signature is otherwise acceptable but revocation could not be checked.
// startUpdate later sees a kept, unverified file and verifies it again instead of downloading it.
void UpdateManager::keepUncheckedInstaller(const QString &reason)
{
    // Not refused and not trusted: the installer stays for the next try (a later check, the
    // download or install button) instead of being downloaded again.
    closeInstallerDescriptor();
    // Reset so a later retry started by startUpdate or a check does not ask for confirmation or
    // launch.
    m_verifyPurpose = VerifyPurpose::Ready;
    const QString message = tr("Nepavyko patikrinti, ar naujinimo parašo sertifikatas neatšauktas. Naujinimas "
                               "paliktas; patikrinimas bus pakartotas vėliau. %1")
                                .arg(reason);
    qWarning("Orvane Sign updater: %s", qUtf8Printable(message));
    // An installer verified before (its readiness record stays) remains ready to try again.
    setState(m_installerVerified ? QStringLiteral("ready") : QStringLiteral("verify_failed"), message);
}

// Writes the manifest as compact JSON, readable only by the owner. QSaveFile writes to a temporary
// file and only commit() puts it in place, so on any failure cancelWriting() leaves no record at
// all. An empty record path is reported as "no updates folder".
bool UpdateManager::writeReadinessRecord(QString *error)
{
    // Through a temporary file and an atomic rename: a record is either whole or absent.
    QSaveFile file(readinessRecordPath());
    const QByteArray bytes = QJsonDocument(m_manifest.toJson()).toJson(QJsonDocument::Compact);
    if (file.fileName().isEmpty() || !file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner) || file.write(bytes) != bytes.size()
        || !file.commit()) {
        *error = file.fileName().isEmpty() ? QStringLiteral("no updates folder") : file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

// Runs a modal dialog, and m_confirming stays true while its nested event loop runs. "Yes" starts
// a Launch verification. Any other answer leaves the installer ready.
void UpdateManager::confirmAndInstall()
{
    m_confirming = true;
    const QString text = InstallerLauncher::showsElevationPrompt()
        ? tr("Orvane Sign %1 naujinimas atsisiųstas ir patikrintas.\n\nDabar paleisti diegimą? Windows "
             "parodys administratoriaus (UAC) patvirtinimą.")
        : tr("Orvane Sign %1 naujinimas atsisiųstas ir patikrintas.\n\nDabar paleisti diegimą?");
    QMessageBox box(QMessageBox::Question, tr("Įdiegti Orvane Sign naujinimą"), text.arg(m_manifest.version),
                    QMessageBox::Yes | QMessageBox::No, m_window);
    const int answer = box.exec();
    m_confirming = false;
    if (answer != QMessageBox::Yes) {
        setState(QStringLiteral("ready"), tr("Naujinimas lieka paruoštas. Galite jį įdiegti vėliau."));
        return;
    }
    // The answer may come much later than the check: the file is checked again right before
    // it starts, and started only as the file that check read.
    startVerification(VerifyPurpose::Launch);
}

void UpdateManager::launchVerifiedInstaller()
{
    // Reset before launching, so a verification after a failed start defaults to Ready.
    m_verifyPurpose = VerifyPurpose::Ready;
    const bool started = launchInstaller(m_installerPath, m_installerDescriptor);
    // The descriptor is closed whether or not the start succeeded.
    closeInstallerDescriptor();
    if (!started) {
        failStep(FailureKind::Install, QStringLiteral("install_failed"), tr("Nepavyko paleisti naujinimo diegimo programos."));
        return;
    }
    emit installerStarted(m_installerPath);
    // The application quits only after a successful start, so the installer can replace it.
    QCoreApplication::quit();
}
