// UpdateManager: SHA-512 and signature checks, the readiness record and the installer start.
#include "updatemanager.h"

#include "authenticodecheck.h"
#include "installerlauncher.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMessageBox>
#include <QSaveFile>
#include <QtConcurrent>

#include <mutex>

namespace {

std::mutex g_launcherMutex;
UpdateManager::InstallerLauncherFunction g_launcherForTesting;

bool launchInstaller(const QString &path)
{
    UpdateManager::InstallerLauncherFunction launcher;
    {
        std::lock_guard<std::mutex> lock(g_launcherMutex);
        launcher = g_launcherForTesting;
    }
    return launcher ? launcher(path) : InstallerLauncher::startDetached(path);
}

}  // namespace

void UpdateManager::setInstallerLauncherForTesting(InstallerLauncherFunction launcher)
{
    std::lock_guard<std::mutex> lock(g_launcherMutex);
    g_launcherForTesting = std::move(launcher);
}

void UpdateManager::applyUpdate()
{
    if (isRunning())
        return;
    const bool installable = m_state == QLatin1String("ready") || m_state == QLatin1String("install_failed");
    if (installable && !m_installerPath.isEmpty() && QFileInfo(m_installerPath).isFile()) {
        startVerification(true);
        return;
    }
    failStep(FailureKind::Download, QStringLiteral("download_failed"), tr("Naujinimo failą reikia atsisiųsti dar kartą."));
}

void UpdateManager::startVerification(bool installAfter)
{
    if (m_hashWatcher->isRunning() || m_installerPath.isEmpty())
        return;
    m_installAfterVerification = installAfter;
    setState(QStringLiteral("verifying"), tr("Tikrinama naujinimo SHA-512 kontrolinė suma."));
    m_hashWatcher->setFuture(QtConcurrent::run(&UpdateManager::hashDownloadedInstaller, m_installerPath));
}

void UpdateManager::onHashFinished()
{
    const QByteArray digest = m_hashWatcher->result();
    if (digest.isEmpty()) {
        failStep(FailureKind::Verification, QStringLiteral("verify_failed"),
                 tr("Nepavyko perskaityti naujinimo kontrolinės sumos."));
        return;
    }
    if (digest != m_manifest.sha512) {
        failStep(FailureKind::Verification, QStringLiteral("verify_failed"),
                 tr("Naujinimo SHA-512 kontrolinė suma neteisinga."));
        return;
    }
    setState(QStringLiteral("verifying"), tr("Tikrinamas naujinimo skaitmeninis parašas."));
    if (!m_signature->start(m_installerPath)) {
        failStep(FailureKind::Verification, QStringLiteral("verify_failed"),
                 tr("Nepavyko paleisti Windows skaitmeninio parašo tikrinimo."));
    }
}

void UpdateManager::onSignatureFinished()
{
    const AuthenticodeCheck::Outcome outcome = m_signature->outcome();
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(outcome.output.trimmed(), &parseError);
    const QJsonObject facts = document.object();
    const bool trusted = outcome.exitedNormally && outcome.exitCode == 0 && parseError.error == QJsonParseError::NoError
        && document.isObject() && facts.value(QLatin1String("Status")).toString() == QLatin1String("Valid")
        && facts.value(QLatin1String("SignerName")).toString() == QLatin1String("Quorvent, UAB")
        && facts.value(QLatin1String("Timestamped")).toBool(false);
    if (!trusted) {
        failStep(FailureKind::Verification, QStringLiteral("verify_failed"),
                 tr("Naujinimo skaitmeninis parašas nepatikimas. Diegimas sustabdytas. %1").arg(outcome.errorText));
        return;
    }
    if (!writeReadinessRecord())
        qWarning("Orvane Sign updater: %s", "the readiness record could not be saved");
    setState(QStringLiteral("ready"), tr("Orvane Sign %1 naujinimas paruoštas diegti.").arg(m_manifest.version));
    if (m_installAfterVerification) {
        m_installAfterVerification = false;
        confirmAndInstall();
    }
}

bool UpdateManager::writeReadinessRecord()
{
    // Through a temporary file and an atomic rename: a record is either whole or absent.
    QSaveFile file(readinessRecordPath());
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = QJsonDocument(m_manifest.toJson()).toJson(QJsonDocument::Compact);
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    return file.commit();
}

void UpdateManager::confirmAndInstall()
{
    m_confirming = true;
    QMessageBox box(QMessageBox::Question, tr("Įdiegti Orvane Sign naujinimą"),
                    tr("Orvane Sign %1 naujinimas atsisiųstas ir patikrintas.\n\nDabar paleisti diegimą? Windows "
                       "parodys administratoriaus (UAC) patvirtinimą.")
                        .arg(m_manifest.version),
                    QMessageBox::Yes | QMessageBox::No, m_window);
    const int answer = box.exec();
    m_confirming = false;
    if (answer != QMessageBox::Yes) {
        setState(QStringLiteral("ready"), tr("Naujinimas lieka paruoštas. Galite jį įdiegti vėliau."));
        return;
    }
    if (!launchInstaller(m_installerPath)) {
        failStep(FailureKind::Install, QStringLiteral("install_failed"), tr("Nepavyko paleisti naujinimo diegimo programos."));
        return;
    }
    emit installerStarted(m_installerPath);
    QCoreApplication::quit();
}
