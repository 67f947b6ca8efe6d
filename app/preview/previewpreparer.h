#pragma once

#include <QJsonObject>
#include <QString>

class LocalStore;
class SignApiClient;

// Makes a local file out of a document of the service or of the local catalogue and decides
// how it is shown: from the preview host in the page (converted to PDF first when it is an
// Office file), with the desktop's default application, or in the native preview window.
//
// Runs on a bridge worker thread with that thread's store and API client; the download, the
// Office export and the host probe block it. Failures are thrown as std::runtime_error with a
// "CODE: message" text.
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
    };

    PreviewPreparer(LocalStore *store, SignApiClient *client);

    // The result object. The native preview and the external open are left to the GUI thread
    // (`preparedNativePreview`, `preparedDefaultOpen`); the host is probed first when there is
    // no event channel to the page that would hear of its failure.
    QJsonObject prepare(const QJsonObject &request, Mode mode, bool eventChannel = false);

    // The local file for a request: a local artifact on disk, else a fresh download into
    // A/previews under "<ms>_<uuid8>_<sanitised display name>".
    Obtained obtain(const QJsonObject &request);
    // The export of an Office source (from the cache when there); fills path, filename,
    // converted, cached and renderer of `result`.
    static void convert(const QString &source, const QString &kind, const QString &displayName, QJsonObject *result);
    // Runs the preview host with --probe --file; throws the unavailable failure.
    static void probeNativeHost(const QString &path);

    static constexpr int kDownloadTimeoutMs = 120000;
    static constexpr int kProbeTimeoutMs = 10000;

private:
    LocalStore *m_store;
    SignApiClient *m_client;
};
