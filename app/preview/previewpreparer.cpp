#include "previewpreparer.h"

#include "nativepreviewhost.h"
#include "officeexporter.h"
#include "previewfiles.h"

#include "../api/signapiclient.h"
#include "../store/localstore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <QUuid>

#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString &code, const QString &message)
{
    throw std::runtime_error((code + QLatin1String(": ") + message).toUtf8().toStdString());
}

QString textOf(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

}  // namespace

PreviewPreparer::PreviewPreparer(LocalStore *store, SignApiClient *client) : m_store(store), m_client(client) {}

PreviewPreparer::Obtained PreviewPreparer::obtain(const QJsonObject &request)
{
    Obtained obtained;
    obtained.displayName = textOf(request, "filename");
    const QString artifactId = textOf(request, "localArtifactId");
    if (!artifactId.isEmpty() && m_store) {
        const QJsonObject status = m_store->artifactStatus(artifactId, QString(), QString());
        const QString path = status.value(QLatin1String("path")).toString();
        if (status.value(QLatin1String("status")).toString() == QLatin1String("LOCAL") && !path.isEmpty()) {
            obtained.path = path;
            if (obtained.displayName.isEmpty())
                obtained.displayName = QFileInfo(path).fileName();
            return obtained;
        }
    }

    const QString url = textOf(request, "downloadUrl");
    if (url.isEmpty())
        fail(QStringLiteral("ORVANE_SIGN_PREVIEW_DOWNLOAD_URL_REQUIRED"), QStringLiteral("Preview download URL is required."));
    if (!m_client)
        fail(QStringLiteral("ORVANE_SIGN_PREVIEW_DOWNLOAD_URL_REQUIRED"), QStringLiteral("Preview download URL is required."));

    const QString folder = PreviewFiles::previewsFolder();
    if (!QDir().mkpath(folder))
        fail(QStringLiteral("ORVANE_SIGN_PREVIEW_WRITE_FAILED"), QStringLiteral("Cannot create the folder %1.").arg(folder));
    // The body streams into a hidden file; the final name is known (and taken) only when the
    // download has told us the file's name.
    const QString partial =
        folder + QLatin1String("/.download-") + QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1String(".partial");
    QFile file(partial);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        fail(QStringLiteral("ORVANE_SIGN_PREVIEW_WRITE_FAILED"), file.errorString());
    const SignApiClient::BodySink sink = [&file](const char *data, qint64 size) -> QString {
        if (file.write(data, size) != size)
            return QStringLiteral("ORVANE_SIGN_PREVIEW_WRITE_FAILED: ") + file.errorString();
        return QString();
    };
    SignApiClient::StreamedDownload downloaded;
    try {
        downloaded = m_client->downloadTo(url, kDownloadTimeoutMs, sink);
    } catch (...) {
        file.remove();
        throw;
    }
    if (!file.flush()) {
        const QString error = file.errorString();
        file.remove();
        fail(QStringLiteral("ORVANE_SIGN_PREVIEW_WRITE_FAILED"), error);
    }
    file.close();

    if (obtained.displayName.isEmpty())
        obtained.displayName = downloaded.fileName;
    if (obtained.displayName.isEmpty())
        obtained.displayName = QLatin1String(PreviewFiles::kDefaultDisplayName);
    const QString stored = folder + QLatin1Char('/')
        + QStringLiteral("%1_%2_%3")
              .arg(QDateTime::currentMSecsSinceEpoch())
              .arg(QUuid::createUuid().toString(QUuid::WithoutBraces).left(8))
              .arg(PreviewFiles::sanitizeFileName(obtained.displayName));
    // Never over an existing file: the rename refuses a taken name.
    if (QFileInfo::exists(stored) || !QFile::rename(partial, stored)) {
        QFile::remove(partial);
        fail(QStringLiteral("ORVANE_SIGN_PREVIEW_WRITE_FAILED"), QStringLiteral("Cannot create %1.").arg(stored));
    }
    obtained.path = stored;
    return obtained;
}

void PreviewPreparer::convert(const QString &source, const QString &kind, const QString &displayName,
                              QJsonObject *result)
{
    const QFileInfo sourceInfo(source);
    const QString target = PreviewFiles::cachePathFor(sourceInfo);
    const QFileInfo cached(target);
    if (cached.isFile() && cached.size() > 0) {
        result->insert(QStringLiteral("cached"), true);
        result->insert(QStringLiteral("renderer"), QStringLiteral("msoffice-com-pdf-qt-cached"));
    } else {
        const OfficeExporter::Result exported = OfficeExporter::exportToPdf(sourceInfo.absoluteFilePath(), target, kind);
        if (!exported.ok) {
            fail(exported.preparationFailed ? QStringLiteral("ORVANE_SIGN_OFFICE_PDF_EXPORT_SCRIPT_FAILED")
                                             : QStringLiteral("ORVANE_SIGN_OFFICE_PDF_EXPORT_FAILED"),
                 exported.message);
        }
        result->insert(QStringLiteral("renderer"), QStringLiteral("msoffice-com-pdf-qt"));
    }
    result->insert(QStringLiteral("path"), target);
    result->insert(QStringLiteral("filename"), QFileInfo(displayName).completeBaseName() + QLatin1String(".pdf"));
    result->insert(QStringLiteral("converted"), true);
}

void PreviewPreparer::probeNativeHost(const QString &path)
{
    const QString program = NativePreviewHost::locate();
    if (program.isEmpty())
        fail(QStringLiteral("ORVANE_SIGN_NATIVE_PREVIEW_HOST_NOT_FOUND"),
             QStringLiteral("Orvane Sign Windows preview host was not found."));
    QProcess probe;
    probe.setStandardInputFile(QProcess::nullDevice());
    probe.start(program, {QStringLiteral("--probe"), QStringLiteral("--file"), path});
    const bool finished = probe.waitForStarted(kProbeTimeoutMs) && probe.waitForFinished(kProbeTimeoutMs);
    if (!finished) {
        probe.kill();
        probe.waitForFinished(1000);
    }
    if (!finished || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        const QString error = QString::fromLocal8Bit(probe.readAllStandardError()).trimmed();
        fail(QStringLiteral("ORVANE_SIGN_NATIVE_PREVIEW_HANDLER_UNAVAILABLE"),
             error.isEmpty() ? probe.errorString() : error);
    }
}

QJsonObject PreviewPreparer::prepare(const QJsonObject &request, Mode mode, bool eventChannel)
{
    const Obtained obtained = obtain(request);
    QJsonObject result{{QStringLiteral("path"), obtained.path},
                       {QStringLiteral("filename"), obtained.displayName},
                       {QStringLiteral("converted"), false},
                       {QStringLiteral("cached"), false},
                       {QStringLiteral("renderer"), mode == Mode::NativePreview
                                                        ? QStringLiteral("windows-preview-handler-qt")
                                                        : QStringLiteral("qt-webview2-file")}};
    if (mode == Mode::Render) {
        const QString kind = PreviewFiles::officeKind(obtained.path);
        if (!kind.isEmpty())
            convert(obtained.path, kind, obtained.displayName, &result);
    }

    switch (mode) {
    case Mode::NativePreview:
        // With a page to report to, the host is started at once and tells about itself.
        if (!eventChannel)
            probeNativeHost(result.value(QLatin1String("path")).toString());
        result.insert(QStringLiteral("preparedNativePreview"), true);
        return result;
    case Mode::OpenExternally:
        result.insert(QStringLiteral("preparedDefaultOpen"), true);
        return result;
    case Mode::Render:
        result.insert(QStringLiteral("previewUrl"), PreviewFiles::previewUrlFor(result.value(QLatin1String("path")).toString()));
        return result;
    case Mode::Warm:
        result.insert(QStringLiteral("previewUrl"), QString());
        return result;
    }
    return result;
}
