// UpdateManager: state and status, the updates folder, the start-up restore and the feed check.
#include "updatemanager.h"

#include "authenticodecheck.h"
#include "semanticversion.h"

#include "deployment.h"
#include "../state/envflag.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QWidget>

#include "sha2digest.h"

namespace {

const QLatin1String kFeedPath("/downloads/sign/desktop/win/next/stable/latest.json");
const QLatin1String kReadinessRecord("ready.json");

bool removeIfPresent(const QString &path)
{
    return path.isEmpty() || !QFileInfo::exists(path) || QFile::remove(path);
}

}  // namespace

UpdateManager::UpdateManager(QWidget *window)
    : QObject(window), m_window(window), m_network(new QNetworkAccessManager(this)),
      m_signature(new AuthenticodeCheck(this)), m_hashWatcher(new QFutureWatcher<QByteArray>(this))
{
    connect(m_hashWatcher, &QFutureWatcher<QByteArray>::finished, this, &UpdateManager::onHashFinished);
    connect(m_signature, &AuthenticodeCheck::finished, this, &UpdateManager::onSignatureFinished);

    restoreReadyInstaller();
    deleteStrayFiles(m_installerPath);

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
    if (m_downloadReply) {
        m_downloadReply->disconnect(this);
        m_downloadReply->abort();
    }
    if (m_feedReply) {
        m_feedReply->disconnect(this);
        m_feedReply->abort();
    }
    m_hashWatcher->disconnect(this);
    m_hashWatcher->waitForFinished();
    m_partFile.close();
}

// --- status ---------------------------------------------------------------------------------

QJsonObject UpdateManager::status() const
{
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
    const qint64 progress = m_total > 0 ? m_downloaded * 100 / m_total : 0;
    return QJsonObject{
        {QStringLiteral("state"), m_state},
        {QStringLiteral("action"), actions.value(m_state)},
        {QStringLiteral("currentVersion"), installedVersion()},
        {QStringLiteral("version"), m_hasManifest ? m_manifest.version : QString()},
        {QStringLiteral("message"), m_message},
        {QStringLiteral("progress"), int(progress)},
        {QStringLiteral("downloadedPathAvailable"),
         !m_installerPath.isEmpty() && QFileInfo(m_installerPath).isFile()},
    };
}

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
    return m_feedReply || m_downloadReply || m_hashWatcher->isRunning() || m_signature->isRunning() || m_confirming;
}

// --- environment ----------------------------------------------------------------------------

QString UpdateManager::updatesDirectory()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    const QString path = QDir(base).filePath(QStringLiteral("updates"));
    QDir().mkpath(path);
    return path;
}

QString UpdateManager::readinessRecordPath()
{
    return QDir(updatesDirectory()).filePath(kReadinessRecord);
}

bool UpdateManager::localFeedAllowed()
{
    return environmentFlag("ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED");
}

QUrl UpdateManager::feedUrl()
{
    if (localFeedAllowed()) {
        const QString text = QString::fromLocal8Bit(qgetenv("ORVANE_SIGN_UPDATE_FEED_URL")).trimmed();
        const QUrl override(text, QUrl::StrictMode);
        if (!text.isEmpty() && override.isValid() && !override.isRelative() && !override.host().isEmpty())
            return override;
    }
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QString::fromLatin1(Deployment::kUpdateFeedHost));
    url.setPath(kFeedPath);
    return url;
}

QString UpdateManager::installedVersion()
{
    return QString::fromLatin1(Deployment::kApplicationVersion);
}

QByteArray UpdateManager::userAgent()
{
    return "OrvaneSignNext/" + installedVersion().toLatin1();
}

QByteArray UpdateManager::hashDownloadedInstaller(const QString &path)
{
    std::vector<unsigned char> digest;
    try {
        if (!orvane::Sha2Digest::bytesOfFile(orvane::Sha2Algorithm::Sha512, QFile::encodeName(path).toStdString(),
                                             &digest))
            return QByteArray();
    } catch (const std::exception &) {
        return QByteArray();
    }
    return QByteArray(reinterpret_cast<const char *>(digest.data()), int(digest.size()));
}

QNetworkReply *UpdateManager::get(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", userAgent());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(kTransferTimeoutMs);
    return m_network->get(request);
}

// --- files ----------------------------------------------------------------------------------

void UpdateManager::restoreReadyInstaller()
{
    const QString recordPath = readinessRecordPath();
    QFile record(recordPath);
    if (!record.exists())
        return;
    QByteArray bytes;
    if (record.open(QIODevice::ReadOnly))
        bytes = record.read(UpdateManifest::kMaxManifestBytes + 1);
    record.close();
    const ManifestCheck check = parseManifest(bytes, feedUrl(), installedVersion(), localFeedAllowed());
    const QString installer = check.ok ? QDir(updatesDirectory()).filePath(check.manifest.installerFileName) : QString();
    const QFileInfo info(installer);
    if (!check.ok || !check.newer || !info.isFile() || info.size() != check.manifest.installerSize) {
        QFile::remove(recordPath);
        return;
    }
    m_manifest = check.manifest;
    m_hasManifest = true;
    m_installerPath = installer;
    m_downloaded = m_total = check.manifest.installerSize;
    m_state = QStringLiteral("ready");
    m_message = tr("Naujinimas paruoštas diegti.");
}

void UpdateManager::deleteStrayFiles(const QString &keep)
{
    const QDir folder(updatesDirectory());
    // Installers and partial downloads of other versions, and temporaries of an interrupted
    // save of the readiness record.
    const QStringList patterns{QStringLiteral("OrvaneSignNextSetup-*.exe"), QStringLiteral("OrvaneSignNextSetup-*.exe.part"),
                               QStringLiteral("ready.json.*")};
    for (const QString &name : folder.entryList(patterns, QDir::Files | QDir::Hidden | QDir::System)) {
        const QString path = folder.filePath(name);
        if (!keep.isEmpty() && QFileInfo(path).absoluteFilePath() == QFileInfo(keep).absoluteFilePath())
            continue;
        QFile::remove(path);
    }
}

void UpdateManager::deleteDownloadedFiles()
{
    m_partFile.close();
    removeIfPresent(readinessRecordPath());
    if (!m_installerPath.isEmpty()) {
        removeIfPresent(m_installerPath);
        removeIfPresent(m_installerPath + QLatin1String(".part"));
    }
    m_installerPath.clear();
}

void UpdateManager::failStep(FailureKind kind, const QString &state, const QString &message)
{
    m_partFile.close();
    if (kind != FailureKind::Install)
        deleteDownloadedFiles();
    m_installAfterVerification = false;
    qWarning("Orvane Sign updater: %s", qUtf8Printable(message));
    setState(state, message);
}

// --- feed check -----------------------------------------------------------------------------

void UpdateManager::checkForUpdates(bool interactive)
{
    Q_UNUSED(interactive) // a check started by the user does the same as a background one
    if (isRunning())
        return;
    m_stateBeforeCheck = m_state;
    setState(QStringLiteral("checking"), tr("Tikrinama, ar yra naujesnė versija."));
    m_feedBody.clear();
    m_feedTooLarge = false;
    m_feedRequestUrl = feedUrl();
    QNetworkReply *reply = get(m_feedRequestUrl);
    m_feedReply = reply;
    connect(reply, &QNetworkReply::readyRead, this, &UpdateManager::onFeedReadyRead);
    connect(reply, &QNetworkReply::finished, this, &UpdateManager::onFeedFinished);
}

void UpdateManager::onFeedReadyRead()
{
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
    m_feedReply = nullptr;
    reply->deleteLater();
    if (!m_feedTooLarge) {
        if (reply->isOpen())
            m_feedBody += reply->readAll();
        if (reply->error() != QNetworkReply::NoError) {
            failCheck(tr("Nepavyko patikrinti naujinimų: %1").arg(reply->errorString()));
            return;
        }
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
    if (!check.newer) {
        deleteDownloadedFiles();
        m_hasManifest = false;
        m_manifest = UpdateManifest();
        m_downloaded = m_total = 0;
        setState(QStringLiteral("current"), tr("Naudojate naujausią Orvane Sign versiją."));
        return;
    }
    const bool knownLower = m_hasManifest
        && SemanticVersion::compare(SemanticVersion::parse(m_manifest.version),
                                    SemanticVersion::parse(check.manifest.version))
            < 0;
    if (!m_hasManifest || knownLower || m_installerPath.isEmpty()) {
        makeAvailable(check.manifest);
        return;
    }
    if (QFileInfo(m_installerPath).isFile()) {
        setState(QStringLiteral("ready"), tr("Naujinimas paruoštas diegti."));
        return;
    }
    makeAvailable(check.manifest);
}

void UpdateManager::failCheck(const QString &message)
{
    qWarning("Orvane Sign updater: %s", qUtf8Printable(message));
    static const QStringList restorable{QStringLiteral("available"), QStringLiteral("download_failed"),
                                        QStringLiteral("verify_failed"), QStringLiteral("install_failed")};
    const bool readyKept = m_stateBeforeCheck == QLatin1String("ready") && !m_installerPath.isEmpty()
        && QFileInfo(m_installerPath).isFile();
    if (readyKept || (m_hasManifest && restorable.contains(m_stateBeforeCheck)))
        setState(m_stateBeforeCheck, message);
    else
        setState(QStringLiteral("check_failed"), message);
}

void UpdateManager::makeAvailable(const UpdateManifest &manifest)
{
    if (!m_installerPath.isEmpty() && m_manifest.version != manifest.version)
        deleteDownloadedFiles();
    m_manifest = manifest;
    m_hasManifest = true;
    m_downloaded = 0;
    m_total = manifest.installerSize;
    m_lastPercent = -1;
    setState(QStringLiteral("available"), tr("Prieinamas Orvane Sign %1 naujinimas.").arg(manifest.version));
}
