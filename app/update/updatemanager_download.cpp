// UpdateManager: the installer download, streamed chunk by chunk into the ".part" file.
#include "update/updatemanager.h"

#include "update/authenticodecheck.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>

#include <climits>

namespace {

// The reply keeps at most this much unread, so a fast server cannot fill the memory while the
// disk writes catch up.
constexpr qint64 kReadBufferBytes = 1024 * 1024;

}  // namespace

// Entry point for the update button. An installer in "ready" or "install_failed", or one that
// installableDuringCheck() allows, goes straight to applyUpdate. Without a manifest, a feed check
// starts instead. Otherwise a fresh download begins. A packaged() build and a step that is already
// running make it return without doing anything.
void UpdateManager::startUpdate()
{
    if (packaged())
        return;
    if (m_state == QLatin1String("ready") || m_state == QLatin1String("install_failed") || installableDuringCheck()) {
        applyUpdate();
        return;
    }
    if (isRunning())
        return;
    if (!m_hasManifest) {
        checkForUpdates(false);
        return;
    }
    // An installer kept because its revocation could not be checked is checked again, not
    // downloaded again.
    if (!m_installerPath.isEmpty() && !m_installerVerified && QFileInfo(m_installerPath).isFile()) {
        startVerification(VerifyPurpose::Ready);
        return;
    }
    startDownload();
}

void UpdateManager::cancelUpdate()
{
    // With no reply in flight there is nothing to cancel, and no flag is left set to confuse a
    // later download.
    if (!m_downloadReply)
        return;
    // Set before abort(), because abort() leads to finished. onDownloadFinished then sees the flag
    // and returns to "available" instead of reporting the abort as a network failure.
    m_downloadCancelled = true;
    m_downloadReply->abort();
}

void UpdateManager::startDownload()
{
    m_verifyPurpose = VerifyPurpose::Ready;
    m_installerVerified = false;
    m_downloaded = 0;
    m_total = m_manifest.installerSize;
    // -1 matches no real percentage, so the first progress signal publishes, even at 0%.
    m_lastPercent = -1;
    // Nothing is downloaded that could not be checked afterwards.
    QString missing;
    // The signature checker must be usable before any byte is fetched. Otherwise the installer
    // would land on disk with no way to verify it.
    if (!AuthenticodeCheck::isAvailable(&missing)) {
        qWarning("Orvane Sign updater: %s", qUtf8Printable(missing));
        failStep(FailureKind::Download, QStringLiteral("download_failed"),
                 tr("Nepavyko paleisti Windows skaitmeninio parašo tikrinimo."));
        return;
    }
    const QString folder = updatesDirectory();
    if (folder.isEmpty()) {
        failStep(FailureKind::Download, QStringLiteral("download_failed"),
                 tr("Nepavyko sukurti naujinimo failo: %1")
                     .arg(QStringLiteral("no private updates folder in the application data folder")));
        return;
    }
    // An older readiness record must not vouch for the file that is about to replace the
    // installer.
    QFile::remove(readinessRecordPath());

    // parseManifest only accepts a file name equal to the URL's last path segment with no slash or
    // backslash, so this path stays inside the updates folder.
    m_installerPath = QDir(folder).filePath(m_manifest.installerFileName);
    // Leftovers of earlier installers are cleared, then any part file or finished file under this
    // name. A stale file can then never pass for this download.
    deleteStrayFiles(m_installerPath);
    const QString partPath = m_installerPath + QLatin1String(".part");
    QFile::remove(partPath);
    QFile::remove(m_installerPath);
    m_partFile.setFileName(partPath);
    // Unbuffered means each write goes to the file without QFile's own buffer, so m_written tracks
    // what the file was handed.
    if (!m_partFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        failStep(FailureKind::Download, QStringLiteral("download_failed"),
                 tr("Nepavyko sukurti naujinimo failo: %1").arg(m_partFile.errorString()));
        return;
    }
    // The flags are reset only once the file is open. The connections below then start from a
    // clean state.
    m_written = 0;
    m_downloadBroken = false;
    m_downloadCancelled = false;
    m_downloadTimedOut = false;

    QNetworkReply *reply = get(m_manifest.installerUrl);
    reply->setReadBufferSize(kReadBufferBytes);
    m_downloadReply = reply;
    connect(reply, &QNetworkReply::readyRead, this, &UpdateManager::onDownloadReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &UpdateManager::onDownloadProgress);
    connect(reply, &QNetworkReply::finished, this, &UpdateManager::onDownloadFinished);
    const Deadlines limits = deadlines();
    // The deadline is downloadBaseMs plus the time the manifest's size takes at the minimum rate.
    // For example, a 60000 ms base with 100000000 bytes at 100000 B/s gives 60000 + 1000000 =
    // 1060000 ms. It is capped at INT_MAX because start() takes an int.
    m_downloadDeadline.start(int(qMin<qint64>(INT_MAX, limits.downloadBaseMs
                                                 + m_manifest.installerSize * 1000 / limits.downloadMinBytesPerSecond)));
    setState(QStringLiteral("downloading"), tr("Atsisiunčiamas Orvane Sign %1 naujinimas.").arg(m_manifest.version));
}

// Returns true only when the whole chunk was written. A chunk that would take the file past the
// manifest's installer size is refused before writing. For example, with size 1000 and 990 already
// written, a 20-byte chunk is refused, so an oversized response stops at the boundary.
bool UpdateManager::appendChunk(const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return true;
    if (m_written + chunk.size() > m_manifest.installerSize)
        return false;
    const qint64 written = m_partFile.write(chunk);
    if (written > 0)
        m_written += written;
    return written == chunk.size();
}

void UpdateManager::onDownloadReadyRead()
{
    QNetworkReply *reply = m_downloadReply;
    if (!reply || m_downloadBroken)
        return;
    // On a refused or short write the download is marked broken and aborted. onDownloadFinished
    // then reports the size or origin rule.
    if (!appendChunk(reply->readAll())) {
        m_downloadBroken = true;
        reply->abort();
    }
}

void UpdateManager::onDownloadProgress(qint64 received, qint64 total)
{
    if (!m_downloadReply || m_downloadBroken)
        return;
    m_downloaded = received;
    // A total of 0 or -1 (length unknown) falls back to the manifest's size.
    m_total = total >= 1 ? total : m_manifest.installerSize;
    // For example, 52428800 of 104857600 bytes gives 50. Publishing only on a change keeps this to
    // about one publish per percent.
    const int percent = m_total > 0 ? int(m_downloaded * 100 / m_total) : 0;
    if (percent != m_lastPercent) {
        m_lastPercent = percent;
        publish();
    }
}

void UpdateManager::onDownloadFinished()
{
    QNetworkReply *reply = m_downloadReply;
    if (!reply)
        return;
    // Cleared first, so readyRead, progress or a second finished that arrives later finds no reply
    // and returns. deleteLater() keeps the reply readable until this method returns.
    m_downloadReply = nullptr;
    m_downloadDeadline.stop();
    reply->deleteLater();
    // Bytes left unread after the last readyRead are appended here, still under the size cap.
    if (!m_downloadBroken && reply->isOpen() && !appendChunk(reply->readAll()))
        m_downloadBroken = true;
    const bool flushed = m_partFile.flush();
    m_partFile.close();
    const QNetworkReply::NetworkError error = reply->error();
    const QString partPath = m_installerPath + QLatin1String(".part");

    // Checked before the timeout and the reply's error. reply->url() is the URL the reply ended
    // on, and it must keep the manifest URL's scheme, host and effective port.
    if (m_downloadBroken || !refusedRedirect(reply).isEmpty() || !sameUpdateOrigin(reply->url(), m_manifest.installerUrl)) {
        failStep(FailureKind::Download, QStringLiteral("download_failed"),
                 tr("Naujinimo atsisiuntimas pažeidė leistino dydžio arba HTTPS kilmės taisyklę."));
        return;
    }
    if (m_downloadTimedOut) {
        failStep(FailureKind::Download, QStringLiteral("download_failed"),
                 tr("Naujinimo atsisiųsti nepavyko: %1").arg(QStringLiteral("download timed out")));
        return;
    }
    if (error == QNetworkReply::NoError) {
        // Even a clean finish must leave exactly installerSize bytes on disk, so a short body
        // fails here.
        if (!flushed || QFileInfo(partPath).size() != m_manifest.installerSize) {
            failStep(FailureKind::Download, QStringLiteral("download_failed"),
                     tr("Atsisiųsto naujinimo dydis neatitinka manifesto."));
            return;
        }
        // The final name appears only for a file whose size already matched. startVerification
        // then opens that name.
        if (!QFile::rename(partPath, m_installerPath)) {
            failStep(FailureKind::Download, QStringLiteral("download_failed"), tr("Nepavyko užbaigti naujinimo failo."));
            return;
        }
        m_downloaded = m_total = m_manifest.installerSize;
        startVerification(VerifyPurpose::Ready);
        return;
    }
    // A user cancel deletes both files and forgets the path. A later startUpdate therefore
    // downloads from scratch.
    if (m_downloadCancelled) {
        m_downloadCancelled = false;
        QFile::remove(partPath);
        QFile::remove(m_installerPath);
        m_installerPath.clear();
        m_downloaded = 0;
        m_total = m_manifest.installerSize;
        m_lastPercent = -1;
        setState(QStringLiteral("available"), tr("Naujinimo atsisiuntimas atšauktas. Galite tęsti vėliau."));
        return;
    }
    failStep(FailureKind::Download, QStringLiteral("download_failed"),
             tr("Naujinimo atsisiųsti nepavyko: %1").arg(reply->errorString()));
}
