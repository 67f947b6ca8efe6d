#pragma once

#include <QJsonObject>
#include <QString>

class LocalStore;
class SignApiClient;

// Makes a local file out of a document of the service or of the local catalogue and decides
// how it is shown: from the preview host in the page (converted to PDF first when it is an
// Office file; only inert types are given a URL), with the desktop's default application, or
// in the native preview window. Warming exports an Office document into the cache ahead of its
// preview and keeps nothing else. Every preparation ends with a sweep of the previews folder
// that spares the files it hands out.
//
// Runs on a bridge worker thread with that thread's store and API client; the download and the
// host probe block it, the Office export runs on OfficeExportQueue while it waits. Failures
// are thrown as orvane::Failure.
class PreviewPreparer
{
public:
    enum class Mode {
        OpenExternally,   // "sign:openServerDocument"
        Render,           // "sign:renderServerDocumentPreview": convert and serve
        Warm,             // "sign:warmServerDocumentPreview"
        NativePreview,    // "sign:showNativePreview"
    };

    struct Obtained
    {
        QString path;
        QString displayName;
        // Set for a download: the SHA-256 of its bytes, computed while they arrived.
        QString sha256;
        bool downloaded() const { return !sha256.isEmpty(); }
    };

    PreviewPreparer(LocalStore *store, SignApiClient *client);

    // The result object. The native preview and the external open are left to the GUI thread
    // (`preparedNativePreview`, `preparedDefaultOpen`); the host is probed first when there is
    // no event channel to the page that would hear of its failure.
    QJsonObject prepare(const QJsonObject &request, Mode mode, bool eventChannel = false);

    // The local file for a request: a local artifact on disk, else a fresh download into
    // A/previews under "<ms>_<uuid8>_<sanitised display name>" (cut to fit, extension kept).
    Obtained obtain(const QJsonObject &request);
    // The export of an Office source (from the cache when there), keyed by the content's
    // SHA-256 when given (downloads), else by the source's path, size and time; fills path,
    // filename, converted, cached and renderer of `result`.
    static void convert(const QString &source, const QString &kind, const QString &displayName, QJsonObject *result,
                        const QString &contentSha256 = QString());
    // Runs the preview host with --probe --file within one time limit for the whole run;
    // throws the unavailable failure.
    static void probeNativeHost(const QString &path, int timeoutMs = kProbeTimeoutMs);

    static constexpr int kDownloadTimeoutMs = 120000;
    static constexpr int kProbeTimeoutMs = 10000;

private:
    QJsonObject warm(const QJsonObject &request);
    // The result for a file that is there: converted, checked and given a URL (Render), or
    // left to the GUI thread.
    static QJsonObject present(const Obtained &obtained, Mode mode, bool eventChannel);
    // The file of a local artifact that is on disk, or empty.
    QString localArtifactPath(const QJsonObject &request) const;

    LocalStore *m_store;
    SignApiClient *m_client;
};
