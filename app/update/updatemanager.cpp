// UpdateManager: state and status, the updates folder, the start-up restore and the feed check.
#include "update/updatemanager.h"

#include "update/authenticodecheck.h"
#include "update/highestversionrecord.h"
#include "update/semanticversion.h"
#include "update/updatedelivery.h"
#include "update/updatetestswitches.h"

#include "deployment.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QWidget>

#include "sha2digest.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Joined to the deployment host in feedUrl() whenever the test switches give no local feed.
const QLatin1String kFeedPath("/downloads/sign/desktop/win/next/stable/latest.json");
// File name of the readiness record inside the updates folder; a restart reads it back in
// restoreReadyInstaller().
const QLatin1String kReadinessRecord("ready.json");
// Name of the reply property that holds the origin of a refused redirect hop; set by the handler
// in get() and read by refusedRedirect(), where an empty value means no hop was refused.
const char kRefusedRedirect[] = "orvaneRefusedRedirect";

// Shared by every manager and guarded because a test may replace the limits while another thread
// reads them; deadlines() hands out a copy.
std::mutex g_deadlinesMutex;
UpdateManager::Deadlines g_deadlines;
// Starts from the build's flag; each manager copies it into m_delivery when it is made, so a test
// that changes it affects only managers made afterwards.
std::atomic<UpdateManager::Delivery> g_delivery{UpdateDelivery::packagedBuild() ? UpdateManager::Delivery::Package
                                                                                 : UpdateManager::Delivery::Installer};

// True when there is nothing to remove (empty path or no file), otherwise the result of the
// removal.
bool removeIfPresent(const QString &path)
{
    return path.isEmpty() || !QFileInfo::exists(path) || QFile::remove(path);
}

// An empty `than` means no floor, so nothing is lower; otherwise, for example, "1.2.0" against
// "1.3.0" is lower, while equal versions are not.
bool isLower(const QString &version, const QString &than)
{
    return !than.isEmpty()
        && SemanticVersion::compare(SemanticVersion::parse(version), SemanticVersion::parse(than)) < 0;
}

}  // namespace

UpdateManager::UpdateManager(QWidget *window)
    : QObject(window), m_delivery(delivery()), m_window(window), m_network(new QNetworkAccessManager(this)),
      m_signature(new AuthenticodeCheck(this)), m_hashWatcher(new QFutureWatcher<InstallerInspection>(this))
{
    connect(m_hashWatcher, &QFutureWatcher<InstallerInspection>::finished, this, &UpdateManager::onHashFinished);
    connect(m_signature, &AuthenticodeCheck::finished, this, &UpdateManager::onSignatureFinished);
    // The signature check fetches through the same network manager as the feed and the download.
    m_signature->setNetworkAccessManager(m_network);
    m_feedDeadline.setSingleShot(true);
    connect(&m_feedDeadline, &QTimer::timeout, this, [this] {
        // The reply may already have finished between the timer firing and this slot running.
        if (!m_feedReply)
            return;
        // Set before the abort so that onFeedFinished reports a timeout rather than the abort's
        // own error.
        m_feedTimedOut = true;
        m_feedReply->abort();
    });
    m_downloadDeadline.setSingleShot(true);
    connect(&m_downloadDeadline, &QTimer::timeout, this, [this] {
        if (!m_downloadReply)
            return;
        m_downloadTimedOut = true;
        m_downloadReply->abort();
    });

    // Returns before the restore, the cleanup and the timers, so a packaged manager touches no
    // files and never schedules a check.
    if (packaged()) {
        // Nothing to check, keep or clean up: the package manager brings new versions.
        m_state = QStringLiteral("packaged");
        m_message = tr("Šią Orvane Sign programą atnaujina sistemos paketų tvarkyklė: naujos versijos ateina kartu "
                       "su sistemos naujinimais (pvz., „sudo apt upgrade“).");
        return;
    }
    const QStringList switches = UpdateTestSwitches::active();
    if (!switches.isEmpty()) {
        qWarning("Orvane Sign updater: test switches on (%s): feed %s", qUtf8Printable(switches.join(QLatin1String(", "))),
                 qUtf8Printable(feedUrl().toString()));
    }
    // The restore must run first: it sets m_installerPath, which deleteStrayFiles then spares; in
    // the other order the ready installer would be deleted along with the strays.
    restoreReadyInstaller();
    deleteStrayFiles(m_installerPath);

    // A check every 21600000 ms (6 hours), plus one 15000 ms after start-up.
    m_periodicTimer.setInterval(kPeriodicCheckMs);
    connect(&m_periodicTimer, &QTimer::timeout, this, [this] { checkForUpdates(false); });
    m_periodicTimer.start();
    m_firstCheckTimer.setSingleShot(true);
    m_firstCheckTimer.setInterval(kFirstCheckMs);
    connect(&m_firstCheckTimer, &QTimer::timeout, this, [this] { checkForUpdates(false); });
    m_firstCheckTimer.start();
}

UpdateManager::~UpdateManager()
{
    // Each reply is disconnected before its abort so the finished slots do not run on a manager
    // that is being destroyed.
    if (m_downloadReply) {
        m_downloadReply->disconnect(this);
        m_downloadReply->abort();
    }
    if (m_feedReply) {
        m_feedReply->disconnect(this);
        m_feedReply->abort();
    }
    m_hashWatcher->disconnect(this);
    // Waits for the worker, which reads through the installer descriptor that
    // closeInstallerDescriptor() closes below.
    m_hashWatcher->waitForFinished();
    m_signature->cancel();
    closeInstallerDescriptor();
    m_partFile.close();
}

// --- status ---------------------------------------------------------------------------------

QJsonObject UpdateManager::status() const
{
    // The action the page offers in each state; an empty value offers none, and a state missing
    // here ("packaged") also gets an empty action from value().
    static const QHash<QString, QString> actions{
        {QStringLiteral("idle"), QStringLiteral("check")},
        {QStringLiteral("checking"), QString()},
        {QStringLiteral("current"), QStringLiteral("check")},
        {QStringLiteral("check_failed"), QStringLiteral("check")},
        {QStringLiteral("available"), QStringLiteral("download")},
        {QStringLiteral("downloading"), QStringLiteral("cancel")},
        {QStringLiteral("download_failed"), QStringLiteral("download")},
        {QStringLiteral("verifying"), QString()},
        {QStringLiteral("verify_failed"), QStringLiteral("download")},
        {QStringLiteral("ready"), QStringLiteral("install")},
        {QStringLiteral("install_failed"), QStringLiteral("install")},
    };
    // Whole percent, for example 3 MB of 12 MB gives 25; a total of 0 (nothing announced yet)
    // gives 0 instead of dividing by zero.
    const qint64 progress = m_total > 0 ? m_downloaded * 100 / m_total : 0;
    // A ready installer stays installable while a check runs.
    const QString action = m_state == QLatin1String("checking") && installableDuringCheck() ? QStringLiteral("install")
                                                                                              : actions.value(m_state);
    return QJsonObject{
        {QStringLiteral("state"), m_state},
        {QStringLiteral("action"), action},
        {QStringLiteral("currentVersion"), installedVersion()},
        {QStringLiteral("version"), m_hasManifest ? m_manifest.version : QString()},
        {QStringLiteral("message"), m_message},
        {QStringLiteral("progress"), int(progress)},
        {QStringLiteral("downloadedPathAvailable"),
         !m_installerPath.isEmpty() && QFileInfo(m_installerPath).isFile()},
        // The test switches in effect: a page shows that this run trusts a local feed (a packaged
        // build reads no feed at all).
        {QStringLiteral("testSwitches"),
         packaged() ? QJsonArray() : QJsonArray::fromStringList(UpdateTestSwitches::active())},
    };
}

// Every state change is published at once; code that must change the state silently assigns
// m_state directly.
void UpdateManager::setState(const QString &state, const QString &message)
{
    m_state = state;
    m_message = message;
    publish();
}

void UpdateManager::publish()
{
    emit statusChanged(status());
}

bool UpdateManager::isRunning() const
{
    // m_confirming covers the time the confirmation question is open, so no check or download
    // starts under it.
    return m_feedReply || m_downloadReply || m_hashWatcher->isRunning() || m_signature->isRunning() || m_confirming;
}

// --- environment ----------------------------------------------------------------------------

QString UpdateManager::updatesDirectory()
{
    // Windows: the same folder under LOCALAPPDATA, whose ACL already limits it to the user.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // Empty when the platform names no data folder or it cannot be created.
    if (base.isEmpty() || !QDir().mkpath(base))
        return QString();
    const QString path = QDir(base).filePath(QStringLiteral("updates"));
    const QByteArray native = QFile::encodeName(path);
    // Created with mode 0700; an existing entry is accepted here and checked below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    struct stat info {};
    // lstat() does not follow a symbolic link: the entry must be a real directory owned by the
    // effective user, or no folder is used.
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return QString();
    // A wider mode, for example 0755, is narrowed to 0700; if that fails the folder is not used.
    if ((info.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return QString();
    return path;
}

QString UpdateManager::readinessRecordPath()
{
    const QString folder = updatesDirectory();
    return folder.isEmpty() ? QString() : QDir(folder).filePath(kReadinessRecord);
}

bool UpdateManager::localFeedAllowed()
{
    return UpdateTestSwitches::localFeedAllowed();
}

QUrl UpdateManager::feedUrl()
{
    // The local feed of the test switches, when set, replaces the default feed entirely.
    const QUrl local = UpdateTestSwitches::localFeedUrl();
    if (!local.isEmpty())
        return local;
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QString::fromLatin1(Deployment::kUpdateFeedHost));
    url.setPath(kFeedPath);
    return url;
}

UpdateManager::Deadlines UpdateManager::deadlines()
{
    std::lock_guard<std::mutex> lock(g_deadlinesMutex);
    return g_deadlines;
}

UpdateManager::Delivery UpdateManager::delivery()
{
    return g_delivery.load();
}

void UpdateManager::setDeliveryForTesting(Delivery delivery)
{
    g_delivery.store(delivery);
}

void UpdateManager::setDeadlinesForTesting(const Deadlines &deadlines)
{
    std::lock_guard<std::mutex> lock(g_deadlinesMutex);
    g_deadlines = deadlines;
}

QString UpdateManager::installedVersion()
{
    return QString::fromLatin1(Deployment::kApplicationVersion);
}

QByteArray UpdateManager::userAgent()
{
    // For example "OrvaneSignNext/" followed by the version constant of the build.
    return "OrvaneSignNext/" + installedVersion().toLatin1();
}

QByteArray UpdateManager::hashDownloadedInstaller(const QString &path)
{
    // O_CLOEXEC keeps the descriptor out of any child process started later.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return QByteArray();
    // Empty when the digest could not be computed.
    const QByteArray digest = inspectInstaller(descriptor).sha512;
    ::close(descriptor);
    return digest;
}

UpdateManager::InstallerInspection UpdateManager::inspectInstaller(int descriptor)
{
    InstallerInspection inspection;
    std::vector<unsigned char> digest;
    try {
        // A throwing digest leaves both the digest and the version empty; a failing one leaves
        // only the digest empty and still reads the version.
        if (orvane::Sha2Digest::bytesOfDescriptor(orvane::Sha2Algorithm::Sha512, descriptor, &digest))
            inspection.sha512 = QByteArray(reinterpret_cast<const char *>(digest.data()), int(digest.size()));
    } catch (const std::exception &) {
        return inspection;
    }
    QFile file;
    // DontCloseHandle leaves the descriptor open and owned by the caller, who keeps it for the
    // later steps on the same file.
    if (file.open(descriptor, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        inspection.version = PeVersionResource::read(&file);
    return inspection;
}

QNetworkReply *UpdateManager::get(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", userAgent());
    // With this policy each redirect waits until redirectAllowed is emitted, so the handler below
    // decides every hop.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    // The transfer timeout catches a stalled connection; the overall time limits are separate
    // timers.
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkReply *reply = m_network->get(request);
    // Every hop is judged, not only where the chain ends: a detour through another origin
    // could otherwise serve the answer's bytes.
    connect(reply, &QNetworkReply::redirected, this, [reply, url](const QUrl &target) {
        if (sameUpdateOrigin(target, url)) {
            emit reply->redirectAllowed();
            return;
        }
        // The property is set before the abort so that the finished handler can tell a refused hop
        // from other errors.
        reply->setProperty(kRefusedRedirect, updateOriginOf(target));
        reply->abort();
    });
    return reply;
}

QString UpdateManager::refusedRedirect(const QNetworkReply *reply)
{
    return reply->property(kRefusedRedirect).toString();
}

QString UpdateManager::versionFloor() const
{
    // For example, a recorded 1.2.0 and an offer of 1.3.0 give 1.3.0; with no offer in this run
    // the recorded value is used, and an empty floor refuses nothing.
    const QString recorded = HighestVersionRecord::load();
    if (m_hasManifest && (recorded.isEmpty() || isLower(recorded, m_manifest.version)))
        return m_manifest.version;
    return recorded;
}

bool UpdateManager::installableDuringCheck() const
{
    // Only a state that offered "install" before the check counts, and the file must still be on
    // disk and verified.
    const bool wasInstallable = m_stateBeforeCheck == QLatin1String("ready")
        || m_stateBeforeCheck == QLatin1String("install_failed");
    return m_feedReply && wasInstallable && m_installerVerified && !m_installerPath.isEmpty()
        && QFileInfo(m_installerPath).isFile();
}

void UpdateManager::dropFeedCheck()
{
    // Nothing to drop when no check is running.
    if (!m_feedReply)
        return;
    QNetworkReply *reply = m_feedReply;
    m_feedReply = nullptr;
    m_feedDeadline.stop();
    // Disconnected before the abort so onFeedFinished does not run for the dropped check.
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    m_feedBody.clear();
    // Restores the earlier state without publishing it.
    m_state = m_stateBeforeCheck;
}

// --- files ----------------------------------------------------------------------------------

void UpdateManager::restoreReadyInstaller()
{
    const QString recordPath = readinessRecordPath();
    QFile record(recordPath);
    if (recordPath.isEmpty() || !record.exists())
        return;
    QByteArray bytes;
    // Reads at most one byte over the manifest limit, so an oversized record fails parsing like an
    // oversized feed.
    if (record.open(QIODevice::ReadOnly))
        bytes = record.read(UpdateManifest::kMaxManifestBytes + 1);
    record.close();
    // The record is parsed with the same rules as the feed it came from.
    const ManifestCheck check = parseManifest(bytes, feedUrl(), installedVersion(), localFeedAllowed());
    const QString installer = check.ok ? QDir(updatesDirectory()).filePath(check.manifest.installerFileName) : QString();
    const QFileInfo info(installer);
    // The record is dropped when it does not parse, is not newer than this build, names a missing
    // file or one of another size, or falls below the highest version recorded.
    if (!check.ok || !check.newer || !info.isFile() || info.size() != check.manifest.installerSize
        || isLower(check.manifest.version, HighestVersionRecord::load())) {
        // Without a record m_installerPath stays empty, so deleteStrayFiles then removes the
        // installer as well.
        QFile::remove(recordPath);
        return;
    }
    m_manifest = check.manifest;
    m_hasManifest = true;
    m_installerPath = installer;
    // A record that passes is taken as proof of the checks made in the run that wrote it.
    m_installerVerified = true;
    // Downloaded equals total, so status() reports 100 percent.
    m_downloaded = m_total = check.manifest.installerSize;
    // Assigned without publishing, since the constructor runs this.
    m_state = QStringLiteral("ready");
    m_message = tr("Naujinimas paruoštas diegti.");
}

void UpdateManager::deleteStrayFiles(const QString &keep)
{
    const QString path = updatesDirectory();
    if (path.isEmpty())
        return;
    const QDir folder(path);
    // The private folders of signature checks a killed run left behind.
    for (const QString &name : folder.entryList({QStringLiteral("signature-*")}, QDir::Dirs | QDir::Hidden))
        QDir(folder.filePath(name)).removeRecursively();
    // Installers and partial downloads of other versions, and temporaries of an interrupted
    // save of the readiness record.
    const QStringList patterns{QStringLiteral("OrvaneSignNextSetup-*.exe"), QStringLiteral("OrvaneSignNextSetup-*.exe.part"),
                               QStringLiteral("ready.json.*")};
    for (const QString &name : folder.entryList(patterns, QDir::Files | QDir::Hidden | QDir::System)) {
        const QString path = folder.filePath(name);
        // Compared by absolute path; an empty `keep` spares nothing.
        if (!keep.isEmpty() && QFileInfo(path).absoluteFilePath() == QFileInfo(keep).absoluteFilePath())
            continue;
        QFile::remove(path);
    }
}

void UpdateManager::deleteDownloadedFiles()
{
    // The partial file is closed before its removal.
    m_partFile.close();
    // The record goes too, so the next start restores nothing.
    removeIfPresent(readinessRecordPath());
    if (!m_installerPath.isEmpty()) {
        removeIfPresent(m_installerPath);
        removeIfPresent(m_installerPath + QLatin1String(".part"));
    }
    m_installerPath.clear();
    m_installerVerified = false;
}

void UpdateManager::failStep(FailureKind kind, const QString &state, const QString &message)
{
    m_partFile.close();
    closeInstallerDescriptor();
    // After an install failure the verified files stay, so "install_failed" can still offer
    // "install".
    if (kind != FailureKind::Install)
        deleteDownloadedFiles();
    // The next verification starts from the plain "ready" purpose.
    m_verifyPurpose = VerifyPurpose::Ready;
    qWarning("Orvane Sign updater: %s", qUtf8Printable(message));
    setState(state, message);
}

// --- feed check -----------------------------------------------------------------------------

void UpdateManager::checkForUpdates(bool interactive)
{
    Q_UNUSED(interactive) // a check started by the user does the same as a background one
    if (packaged()) {
        publish();  // whoever asked gets the status that says where updates come from
        return;
    }
    // A running step ignores the request without publishing anything.
    if (isRunning())
        return;
    // Remembered so that a failed or dropped check can return to it.
    m_stateBeforeCheck = m_state;
    setState(QStringLiteral("checking"), tr("Tikrinama, ar yra naujesnė versija."));
    m_feedBody.clear();
    m_feedTooLarge = false;
    m_feedTimedOut = false;
    m_feedRequestUrl = feedUrl();
    QNetworkReply *reply = get(m_feedRequestUrl);
    m_feedReply = reply;
    connect(reply, &QNetworkReply::readyRead, this, &UpdateManager::onFeedReadyRead);
    connect(reply, &QNetworkReply::finished, this, &UpdateManager::onFeedFinished);
    // The limit is read when each check starts, so a test's new deadlines apply to the next check.
    m_feedDeadline.start(deadlines().feedMs);
}

void UpdateManager::onFeedReadyRead()
{
    // After the size limit is hit, further bytes are ignored until the reply finishes.
    if (!m_feedReply || m_feedTooLarge)
        return;
    m_feedBody += m_feedReply->readAll();
    // Nothing larger than a manifest is kept in memory: one byte over is enough to reject it.
    if (m_feedBody.size() > UpdateManifest::kMaxManifestBytes) {
        m_feedBody.truncate(UpdateManifest::kMaxManifestBytes + 1);
        m_feedTooLarge = true;
        m_feedReply->abort();
    }
}

void UpdateManager::onFeedFinished()
{
    QNetworkReply *reply = m_feedReply;
    if (!reply)
        return;
    // Cleared first, so isRunning() reports no check and the deadline timer's handler finds
    // nothing to abort.
    m_feedReply = nullptr;
    m_feedDeadline.stop();
    reply->deleteLater();
    // Timeout and refused redirect are reported before anything else, since either one aborts the
    // reply and leaves an abort error behind.
    if (m_feedTimedOut) {
        failCheck(tr("Nepavyko patikrinti naujinimų: %1").arg(QStringLiteral("check timed out")));
        return;
    }
    if (!refusedRedirect(reply).isEmpty()) {
        failCheck(tr("Nepavyko patikrinti naujinimų: %1")
                      .arg(QStringLiteral("redirected to another origin (%1)").arg(refusedRedirect(reply))));
        return;
    }
    // An oversized body skips the error and origin checks: the reply was aborted on purpose, and
    // parseManifest below is given the over-long body.
    if (!m_feedTooLarge) {
        // The bytes that arrived after the last readyRead.
        if (reply->isOpen())
            m_feedBody += reply->readAll();
        if (reply->error() != QNetworkReply::NoError) {
            failCheck(tr("Nepavyko patikrinti naujinimų: %1").arg(reply->errorString()));
            return;
        }
        // The final URL is checked as well as each hop.
        if (!sameUpdateOrigin(reply->url(), m_feedRequestUrl)) {
            failCheck(tr("Nepavyko patikrinti naujinimų: %1")
                          .arg(QStringLiteral("the answer came from another origin (%1)")
                                   .arg(updateOriginOf(reply->url()))));
            return;
        }
    }
    const QByteArray body = m_feedBody;
    m_feedBody.clear();
    const ManifestCheck check = parseManifest(body, m_feedRequestUrl, installedVersion(), localFeedAllowed());
    if (!check.ok) {
        failCheck(tr("Naujinimo manifestas atmestas: %1").arg(check.error));
        return;
    }
    // A replayed older feed neither replaces what is on offer nor removes a ready installer.
    const QString floor = versionFloor();
    if (isLower(check.manifest.version, floor)) {
        failCheck(tr("Naujinimo manifestas atmestas: %1")
                      .arg(QStringLiteral("older than a version already seen (%1)").arg(floor)));
        return;
    }
    // Not newer than the installed version: any downloaded files and the offer are dropped.
    if (!check.newer) {
        deleteDownloadedFiles();
        m_hasManifest = false;
        m_manifest = UpdateManifest();
        m_downloaded = m_total = 0;
        setState(QStringLiteral("current"), tr("Naudojate naujausią Orvane Sign versiją."));
        return;
    }
    // An offer newer than the one held, for example 1.4.0 while 1.3.0 is held, starts over in
    // makeAvailable, which deletes the 1.3.0 files because the versions differ.
    const bool knownLower = m_hasManifest
        && SemanticVersion::compare(SemanticVersion::parse(m_manifest.version),
                                    SemanticVersion::parse(check.manifest.version))
            < 0;
    if (!m_hasManifest || knownLower || m_installerPath.isEmpty()) {
        makeAvailable(check.manifest);
        return;
    }
    // Same offer with an installer already on disk: a verified one is ready again; an unverified
    // one is checked again.
    if (QFileInfo(m_installerPath).isFile()) {
        if (m_installerVerified) {
            setState(QStringLiteral("ready"), tr("Naujinimas paruoštas diegti."));
            return;
        }
        // Kept because its revocation could not be checked: the check is tried again.
        m_state = m_stateBeforeCheck;
        startVerification(VerifyPurpose::Ready);
        return;
    }
    // The installer file is gone, so the same offer is made available for download again.
    makeAvailable(check.manifest);
}

void UpdateManager::failCheck(const QString &message)
{
    qWarning("Orvane Sign updater: %s", qUtf8Printable(message));
    static const QStringList restorable{QStringLiteral("available"), QStringLiteral("download_failed"),
                                        QStringLiteral("verify_failed"), QStringLiteral("install_failed")};
    // "ready" is kept only while its file is still on disk; a state listed in `restorable` is kept
    // only while an offer is held.
    const bool readyKept = m_stateBeforeCheck == QLatin1String("ready") && !m_installerPath.isEmpty()
        && QFileInfo(m_installerPath).isFile();
    // For example, a check that fails while "available" leaves the offer in place with the failure
    // message, and a failure from "idle" gives "check_failed".
    if (readyKept || (m_hasManifest && restorable.contains(m_stateBeforeCheck)))
        setState(m_stateBeforeCheck, message);
    else
        setState(QStringLiteral("check_failed"), message);
}

void UpdateManager::makeAvailable(const UpdateManifest &manifest)
{
    // Files of the same version are kept; files of another version are deleted first.
    if (!m_installerPath.isEmpty() && m_manifest.version != manifest.version)
        deleteDownloadedFiles();
    m_manifest = manifest;
    m_hasManifest = true;
    m_downloaded = 0;
    // The announced size becomes the total, so progress starts from 0 percent.
    m_total = manifest.installerSize;
    m_lastPercent = -1;
    setState(QStringLiteral("available"), tr("Prieinamas Orvane Sign %1 naujinimas.").arg(manifest.version));
}
