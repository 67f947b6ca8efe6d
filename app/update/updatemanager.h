#pragma once

#include "update/peversionresource.h"
#include "update/updatemanifest.h"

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
// into the updates folder, checks its size, SHA-512 digest, Authenticode signature and its own
// version resource, keeps it ready across restarts through the readiness record, and after the
// user confirms checks it once more and starts it and quits. Every step ends in a state and a
// message, published with statusChanged.
//
// Beyond the feed's own rules: versions never go back (a version below the highest one ever
// verified or started, or below the one on offer in this run, is refused: highestversionrecord.h);
// the feed check and the download each have an overall deadline; every redirect hop must stay
// on the requested origin; a ready installer can be installed while a check runs (the check is
// dropped); a signature whose revocation cannot be checked keeps the installer for a later try.
//
// A build for a system package (updatedelivery.h) is brought up to date by the package manager:
// its manager stays in the state "packaged", whose message says so, offers no action, starts no
// timer and never fetches the feed or an installer; each slot leaves it as it is.
//
// Threading: GUI thread. The digest and the version resource are read on the global thread
// pool (as are the signature check's OpenSSL steps), from a descriptor the manager opened and
// keeps open until the check (or the installer's start) is over, so digest, version, signature
// and start concern the same file.
//
// The implementation spans updatemanager.cpp (state, files, start-up restore, feed check),
// updatemanager_download.cpp (installer download) and updatemanager_verify.cpp (digest,
// signature, version, readiness record, install).
class UpdateManager : public QObject
{
    Q_OBJECT
public:
    // Starts the installer; true when it started. Tests replace the platform launcher with it.
    using InstallerLauncherFunction = std::function<bool(const QString &installerPath)>;
    // How new versions arrive: the installer this manager downloads, or the system package.
    enum class Delivery { Installer, Package };

    // `window` is the parent and the parent widget of the confirmation dialog.
    explicit UpdateManager(QWidget *window);
    ~UpdateManager() override;

    QJsonObject status() const;
    QString state() const { return m_state; }
    QString message() const { return m_message; }
    QString installerPath() const { return m_installerPath; }
    bool packaged() const { return m_delivery == Delivery::Package; }

    // The updates folder, private to the user (mode 0700, created when missing), or empty when
    // the application-local data folder is unavailable: there is no fallback to a shared folder.
    static QString updatesDirectory();
    // The readiness record's path, or empty without an updates folder.
    static QString readinessRecordPath();
    // The default feed, or the local feed of the test switches (updatetestswitches.h).
    static QUrl feedUrl();
    static bool localFeedAllowed();
    static QString installedVersion();
    static QByteArray userAgent();
    // SHA-512 of the file (64 bytes), or empty when it cannot be opened or read. Streams the
    // file from disk; safe on any thread.
    static QByteArray hashDownloadedInstaller(const QString &path);

    // What the worker reads from the open installer: its digest and its version resource.
    struct InstallerInspection
    {
        QByteArray sha512;          // empty when the file could not be read
        PeVersionResource version;
    };
    static InstallerInspection inspectInstaller(int descriptor);

    // Overall time limits.
    struct Deadlines
    {
        int feedMs = 60000;                        // the whole feed request
        int downloadBaseMs = 600000;               // the download: this much, plus
        int downloadMinBytesPerSecond = 32 * 1024; // the installer's size at this rate
        int revocationMs = 20000;                  // fetching the revocation lists
    };
    static Deadlines deadlines();

    // The build's delivery (updatedelivery.h), or the one a test chose for managers made after.
    static Delivery delivery();
    static void setDeliveryForTesting(Delivery delivery);
    static void setInstallerLauncherForTesting(InstallerLauncherFunction launcher);
    static void setDeadlinesForTesting(const Deadlines &deadlines);

    static constexpr int kTransferTimeoutMs = 30000;
    static constexpr int kMaxRedirects = 5;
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
    // What a verification leads to: "ready", the confirmation question, or the installer's start.
    enum class VerifyPurpose { Ready, Confirm, Launch };

    bool isRunning() const;
    void setState(const QString &state, const QString &message);
    void publish();
    // A GET that follows a redirect only within the requested origin; a refused hop aborts the
    // reply and is named by refusedRedirect().
    QNetworkReply *get(const QUrl &url);
    static QString refusedRedirect(const QNetworkReply *reply);
    // A verified installer is present and the check that runs may be dropped for installing it.
    bool installableDuringCheck() const;
    void dropFeedCheck();
    // The lowest version still acceptable: the highest one verified or started, or on offer now.
    QString versionFloor() const;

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
    void startVerification(VerifyPurpose purpose);
    void onHashFinished();
    void onSignatureFinished();
    void keepUncheckedInstaller(const QString &reason);
    bool writeReadinessRecord(QString *error);
    void confirmAndInstall();
    void launchVerifiedInstaller();
    void closeInstallerDescriptor();

    const Delivery m_delivery;
    QPointer<QWidget> m_window;
    QNetworkAccessManager *m_network = nullptr;
    AuthenticodeCheck *m_signature = nullptr;
    QFutureWatcher<InstallerInspection> *m_hashWatcher = nullptr;
    QTimer m_periodicTimer;
    QTimer m_firstCheckTimer;
    QTimer m_feedDeadline;
    QTimer m_downloadDeadline;

    QString m_state = QStringLiteral("idle");
    QString m_message;
    QString m_stateBeforeCheck;

    bool m_hasManifest = false;
    UpdateManifest m_manifest;
    QString m_installerPath;
    qint64 m_downloaded = 0;
    qint64 m_total = 0;
    int m_lastPercent = -1;
    bool m_confirming = false;
    // The installer at m_installerPath passed every check (in this run, or in an earlier one
    // that left the readiness record).
    bool m_installerVerified = false;
    VerifyPurpose m_verifyPurpose = VerifyPurpose::Ready;
    int m_installerDescriptor = -1;
    PeVersionResource m_installerVersion;

    QPointer<QNetworkReply> m_feedReply;
    QByteArray m_feedBody;
    bool m_feedTooLarge = false;
    bool m_feedTimedOut = false;
    QUrl m_feedRequestUrl;

    QPointer<QNetworkReply> m_downloadReply;
    QFile m_partFile;
    qint64 m_written = 0;
    bool m_downloadBroken = false;
    bool m_downloadCancelled = false;
    bool m_downloadTimedOut = false;
};
