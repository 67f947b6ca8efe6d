#pragma once

#include "updatemanifest.h"

#include <QFile>
#include <QFutureWatcher>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>

class AuthenticodeCheck;
class QNetworkAccessManager;
class QNetworkReply;
class QWidget;

// Keeps the application up to date: checks the update feed, downloads the announced installer
// into the updates folder, checks its size, SHA-512 digest and Authenticode signature, keeps it
// ready across restarts through the readiness record, and after the user confirms starts it
// and quits. Every step ends in a state and a message, published with statusChanged.
//
// The implementation spans updatemanager.cpp (state, files, start-up restore, feed check),
// updatemanager_download.cpp (installer download) and updatemanager_verify.cpp (digest,
// signature, readiness record, install).
class UpdateManager : public QObject
{
    Q_OBJECT
public:
    // Starts the installer; true when it started. Tests replace the platform launcher with it.
    using InstallerLauncherFunction = std::function<bool(const QString &installerPath)>;

    // `window` is the parent and the parent widget of the confirmation dialog.
    explicit UpdateManager(QWidget *window);
    ~UpdateManager() override;

    QJsonObject status() const;
    QString state() const { return m_state; }
    QString message() const { return m_message; }
    QString installerPath() const { return m_installerPath; }

    // The updates folder (created when missing) and the files in it.
    static QString updatesDirectory();
    static QString readinessRecordPath();
    // The default feed, or ORVANE_SIGN_UPDATE_FEED_URL while ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED is on.
    static QUrl feedUrl();
    static bool localFeedAllowed();
    static QString installedVersion();
    static QByteArray userAgent();
    // SHA-512 of the file (64 bytes), or empty when it cannot be opened or read. Streams the
    // file from disk; safe on any thread.
    static QByteArray hashDownloadedInstaller(const QString &path);

    static void setInstallerLauncherForTesting(InstallerLauncherFunction launcher);

    static constexpr int kTransferTimeoutMs = 30000;
    static constexpr int kPeriodicCheckMs = 21600000;
    static constexpr int kFirstCheckMs = 15000;

signals:
    void statusChanged(const QJsonObject &status);
    // Right before the application quits for the installer.
    void installerStarted(const QString &installerPath);

public slots:
    void checkForUpdates(bool interactive = false);
    void startUpdate();
    void cancelUpdate();
    void applyUpdate();

private:
    enum class FailureKind { Download, Verification, Install };

    bool isRunning() const;
    void setState(const QString &state, const QString &message);
    void publish();
    QNetworkReply *get(const QUrl &url);

    // files (updatemanager.cpp)
    void restoreReadyInstaller();
    void deleteStrayFiles(const QString &keep);
    void deleteDownloadedFiles();
    void failStep(FailureKind kind, const QString &state, const QString &message);

    // feed check (updatemanager.cpp)
    void onFeedReadyRead();
    void onFeedFinished();
    void failCheck(const QString &message);
    void makeAvailable(const UpdateManifest &manifest);

    // download (updatemanager_download.cpp)
    void startDownload();
    bool appendChunk(const QByteArray &chunk);
    void onDownloadReadyRead();
    void onDownloadProgress(qint64 received, qint64 total);
    void onDownloadFinished();

    // verification and install (updatemanager_verify.cpp)
    void startVerification(bool installAfter);
    void onHashFinished();
    void onSignatureFinished();
    bool writeReadinessRecord();
    void confirmAndInstall();

    QPointer<QWidget> m_window;
    QNetworkAccessManager *m_network = nullptr;
    AuthenticodeCheck *m_signature = nullptr;
    QFutureWatcher<QByteArray> *m_hashWatcher = nullptr;
    QTimer m_periodicTimer;
    QTimer m_firstCheckTimer;

    QString m_state = QStringLiteral("idle");
    QString m_message;
    QString m_stateBeforeCheck;

    bool m_hasManifest = false;
    UpdateManifest m_manifest;
    QString m_installerPath;
    qint64 m_downloaded = 0;
    qint64 m_total = 0;
    int m_lastPercent = -1;
    bool m_installAfterVerification = false;
    bool m_confirming = false;

    QPointer<QNetworkReply> m_feedReply;
    QByteArray m_feedBody;
    bool m_feedTooLarge = false;
    QUrl m_feedRequestUrl;

    QPointer<QNetworkReply> m_downloadReply;
    QFile m_partFile;
    qint64 m_written = 0;
    bool m_downloadBroken = false;
    bool m_downloadCancelled = false;
};
