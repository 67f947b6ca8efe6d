/*
 * Turns a preview request into a local file and a result object. obtain uses a local artifact when
 * the store has one on disk; otherwise it streams a download into a hidden partial file, hashing
 * it on the way, and renames it to a prefixed name. present and warm then convert Office files
 * through the export cache and choose how the file is shown. prepare wraps both: it removes a
 * download that no result points at, whether the preview succeeds or throws, and a scope guard
 * sweeps the previews folder afterwards, sparing every path handed out. The hash from obtain keys
 * the export of a download, so identical bytes are exported once.
 */
#include "preview/previewpreparer.h"

#include "inertcontent.h"
#include "preview/nativepreviewhost.h"
#include "preview/officeexportqueue.h"
#include "preview/previewfiles.h"
#include "preview/previewsweeper.h"

#include "api/signapiclient.h"
#include "base/ownedprocess.h"
#include "store/localstore.h"

#include "failure.h"
#include "sha2digest.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace {

// A missing key or a non-string value yields an empty string, which callers treat as "not given".
QString textOf(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

QString pathOf(const QJsonObject &result)
{
    return result.value(QLatin1String("path")).toString();
}

// A download that no result points at any more (its export is in the cache, or it cannot be
// shown) is removed at once rather than left for the sweep.
void dropDownload(const PreviewPreparer::Obtained &obtained, const QJsonObject &result)
{
    // Only downloads are ever removed, because a local artifact has no sha256. An empty result
    // object has no path, so passing one always removes the download.
    if (obtained.downloaded() && pathOf(result) != obtained.path)
        QFile::remove(obtained.path);
}

}  // namespace

PreviewPreparer::PreviewPreparer(LocalStore *store, SignApiClient *client) : m_store(store), m_client(client) {}

QString PreviewPreparer::localArtifactPath(const QJsonObject &request) const
{
    const QString artifactId = textOf(request, "localArtifactId");
    // Without a store the request is handled as if it had no local artifact and falls through to
    // the download.
    if (artifactId.isEmpty() || !m_store)
        return QString();
    const ArtifactLocation location = m_store->artifactStatus(artifactId, QString(), QString());
    return location.isLocal() ? location.answer.path : QString();
}

PreviewPreparer::Obtained PreviewPreparer::obtain(const QJsonObject &request)
{
    Obtained obtained;
    obtained.displayName = textOf(request, "filename");
    const QString localPath = localArtifactPath(request);
    // A local artifact on disk wins over a downloadUrl when the request carries both.
    if (!localPath.isEmpty()) {
        obtained.path = localPath;
        if (obtained.displayName.isEmpty())
            obtained.displayName = QFileInfo(localPath).fileName();
        return obtained;
    }

    const QString url = textOf(request, "downloadUrl");
    if (url.isEmpty() || !m_client)
        throw orvane::Failure("ORVANE_SIGN_PREVIEW_DOWNLOAD_URL_REQUIRED", "Preview download URL is required.");

    const QString folder = PreviewFiles::previewsFolder();
    if (!QDir().mkpath(folder))
        throw orvane::Failure("ORVANE_SIGN_PREVIEW_WRITE_FAILED",
                              "Cannot create the folder " + folder.toStdString() + '.');
    // The body streams into a hidden file (hashed on the way); the final name is known (and
    // taken) only when the download has told us the file's name.
    const QString partial =
        folder + QLatin1String("/.download-") + QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1String(".partial");
    QFile file(partial);
    // NewOnly makes the open fail rather than reuse a file that already has this name.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw orvane::Failure("ORVANE_SIGN_PREVIEW_WRITE_FAILED", file.errorString().toStdString());
    orvane::Sha2Digest digest(orvane::Sha2Algorithm::Sha256);
    // The digest is updated only after the write succeeds, so the hash covers exactly the bytes
    // that reached the file; a short write is reported as a failure.
    const SignApiClient::BodySink sink = [&file, &digest](const char *data,
                                                          qint64 size) -> std::optional<orvane::Failure> {
        if (file.write(data, size) != size)
            return orvane::Failure("ORVANE_SIGN_PREVIEW_WRITE_FAILED", file.errorString().toStdString());
        digest.update(data, std::size_t(size));
        return std::nullopt;
    };
    SignApiClient::StreamedDownload downloaded;
    // Any exception from the download removes the partial file before it is rethrown, so nothing
    // is left except by a crash, which the sweep's temporary age limit handles.
    try {
        downloaded = m_client->downloadTo(url, kDownloadTimeoutMs, sink);
    } catch (...) {
        file.remove();
        throw;
    }
    // Buffered bytes can still fail to reach the disk here; without this check a truncated file
    // would be stored and hashed as if complete.
    if (!file.flush()) {
        const QString error = file.errorString();
        file.remove();
        throw orvane::Failure("ORVANE_SIGN_PREVIEW_WRITE_FAILED", error.toStdString());
    }
    file.close();

    // The display name comes from the request first, then from the name the download reported,
    // then from the default.
    if (obtained.displayName.isEmpty())
        obtained.displayName = downloaded.fileName;
    if (obtained.displayName.isEmpty())
        obtained.displayName = QLatin1String(PreviewFiles::kDefaultDisplayName);
    // The prefix is the current milliseconds and eight UUID characters, for example
    // "123_ab12cd34_" giving "123_ab12cd34_Report.docx".
    const QString prefix = QStringLiteral("%1_%2_")
                               .arg(QDateTime::currentMSecsSinceEpoch())
                               .arg(QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
    const QString stored = folder + QLatin1Char('/') + PreviewFiles::prefixedName(prefix, obtained.displayName);
    // Never over an existing file: the rename refuses a taken name.
    if (QFileInfo::exists(stored) || !QFile::rename(partial, stored)) {
        QFile::remove(partial);
        throw orvane::Failure("ORVANE_SIGN_PREVIEW_WRITE_FAILED", "Cannot create " + stored.toStdString() + '.');
    }
    obtained.path = stored;
    // Setting sha256 only here is what makes downloaded() true for this result and false for local
    // artifacts.
    obtained.sha256 = QString::fromStdString(digest.finishHex());
    return obtained;
}

void PreviewPreparer::convert(const QString &source, const QString &kind, const QString &displayName,
                              QJsonObject *result, const QString &contentSha256)
{
    const QFileInfo sourceInfo(source);
    // A download is keyed by content and by the suffix of its stored name, which prefixedName
    // keeps. A local file is keyed by its path, size and modification time, so editing it yields a
    // new export.
    const QString target = contentSha256.isEmpty()
        ? PreviewFiles::cachePathFor(sourceInfo)
        : PreviewFiles::cachePathForKey(PreviewFiles::contentCacheKeyText(contentSha256, source));
    const QFileInfo cached(target);
    // An empty file in the cache is not trusted as an export and is produced again.
    bool fromCache = cached.isFile() && cached.size() > 0;
    if (fromCache) {
        PreviewFiles::markUsed(target);
    } else {
        const OfficeExportQueue::Result exported =
            OfficeExportQueue::instance().run(sourceInfo.absoluteFilePath(), target, kind);
        if (!exported.exported.ok) {
            throw orvane::Failure(exported.exported.preparationFailed ? "ORVANE_SIGN_OFFICE_PDF_EXPORT_SCRIPT_FAILED"
                                                                       : "ORVANE_SIGN_OFFICE_PDF_EXPORT_FAILED",
                                  exported.exported.message.toStdString());
        }
        // The queue can report that the target already existed when it ran, and that result is
        // reported as cached too.
        fromCache = exported.alreadyThere;
    }
    result->insert(QStringLiteral("cached"), fromCache);
    result->insert(QStringLiteral("renderer"), fromCache ? QStringLiteral("msoffice-com-pdf-qt-cached")
                                                         : QStringLiteral("msoffice-com-pdf-qt"));
    result->insert(QStringLiteral("path"), target);
    // completeBaseName drops only the last suffix: "Q1.report.xlsx" becomes "Q1.report.pdf".
    result->insert(QStringLiteral("filename"), QFileInfo(displayName).completeBaseName() + QLatin1String(".pdf"));
    result->insert(QStringLiteral("converted"), true);
}

void PreviewPreparer::probeNativeHost(const QString &path, int timeoutMs)
{
    const QString program = NativePreviewHost::locate();
    if (program.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_NATIVE_PREVIEW_HOST_NOT_FOUND",
                              "Orvane Sign Windows preview host was not found.");
    QProcess probe;
    // Standard input is the null device, so the host cannot block waiting for input.
    probe.setStandardInputFile(QProcess::nullDevice());
    // Owned: a probe that hangs is ended with whatever it started.
    OwnedProcess::own(&probe);
    // One limit for the whole run, start included.
    const QDeadlineTimer deadline(timeoutMs);
    probe.start(program, {QStringLiteral("--probe"), QStringLiteral("--file"), path});
    const bool finished = probe.waitForStarted(int(qMax<qint64>(0, deadline.remainingTime())))
        && probe.waitForFinished(int(qMax<qint64>(0, deadline.remainingTime())));
    if (!finished)
        OwnedProcess::end(&probe);
    if (!finished || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        const QString error = QString::fromLocal8Bit(probe.readAllStandardError()).trimmed();
        // The reason is the timeout text, else the host's standard error, else the QProcess error
        // string.
        const QString why = !finished ? QStringLiteral("The preview host did not answer within %1 ms.").arg(timeoutMs)
                            : error.isEmpty() ? probe.errorString()
                                              : error;
        throw orvane::Failure("ORVANE_SIGN_NATIVE_PREVIEW_HANDLER_UNAVAILABLE", why.toStdString());
    }
}

QJsonObject PreviewPreparer::warm(const QJsonObject &request)
{
    QJsonObject result{{QStringLiteral("path"), QString()},
                       {QStringLiteral("filename"), textOf(request, "filename")},
                       {QStringLiteral("previewUrl"), QString()},
                       {QStringLiteral("converted"), false},
                       {QStringLiteral("cached"), false},
                       {QStringLiteral("renderer"), QStringLiteral("qt-webview2-file")}};
    // Only an Office export is worth making ahead of the preview; any other document would be
    // downloaded for nothing, since each preview fetches its own copy.
    QString name = textOf(request, "filename");
    // Without a filename in the request, the local artifact's file name decides; for a pure
    // download with no filename the Office check below fails and nothing is downloaded.
    if (name.isEmpty())
        name = QFileInfo(localArtifactPath(request)).fileName();
    if (PreviewFiles::officeKind(name).isEmpty())
        return result;
    const Obtained obtained = obtain(request);
    // The kind is taken again from the file actually obtained. When it is not Office, nothing is
    // converted and the result's empty path makes dropDownload remove the download.
    const QString kind = PreviewFiles::officeKind(obtained.path);
    try {
        if (!kind.isEmpty())
            convert(obtained.path, kind, obtained.displayName, &result, obtained.sha256);
    } catch (...) {
        dropDownload(obtained, QJsonObject());
        throw;
    }
    dropDownload(obtained, result);   // only the export is kept
    return result;
}

QJsonObject PreviewPreparer::prepare(const QJsonObject &request, Mode mode, bool eventChannel)
{
    // The guard runs on every exit, including throws, so a failed preparation still sweeps;
    // handedOut holds the paths the caller may still open.
    QStringList handedOut;
    const auto sweep = qScopeGuard([&] { PreviewSweeper::sweep(PreviewFiles::previewsFolder(), handedOut); });
    if (mode == Mode::Warm) {
        const QJsonObject result = warm(request);
        // Warm keeps only the export path, which is empty when nothing was exported.
        handedOut << pathOf(result);
        return result;
    }
    const Obtained obtained = obtain(request);
    // The obtained file is listed before present runs so the sweep spares it while the result is
    // in use; a dropped download is already gone by then.
    handedOut << obtained.path;
    QJsonObject result;
    try {
        result = present(obtained, mode, eventChannel);
    } catch (...) {
        dropDownload(obtained, QJsonObject());   // a failed preview keeps nothing
        throw;
    }
    dropDownload(obtained, result);
    handedOut << pathOf(result);
    return result;
}

QJsonObject PreviewPreparer::present(const Obtained &obtained, Mode mode, bool eventChannel)
{
    // The result starts as the file itself. convert overwrites path, filename, cached and renderer
    // when the file is an Office document.
    QJsonObject result{{QStringLiteral("path"), obtained.path},
                       {QStringLiteral("filename"), obtained.displayName},
                       {QStringLiteral("converted"), false},
                       {QStringLiteral("cached"), false},
                       {QStringLiteral("renderer"), mode == Mode::NativePreview
                                                        ? QStringLiteral("windows-preview-handler-qt")
                                                        : QStringLiteral("qt-webview2-file")}};
    switch (mode) {
    case Mode::Render: {
        const QString kind = PreviewFiles::officeKind(obtained.path);
        if (!kind.isEmpty())
            convert(obtained.path, kind, obtained.displayName, &result, obtained.sha256);
        // Only what cannot run or reach out gets a URL in the page's frame.
        const InertContent::Verdict verdict = InertContent::judge(pathOf(result));
        if (!verdict.shown())
            throw orvane::Failure("ORVANE_SIGN_PREVIEW_TYPE_UNSUPPORTED", verdict.reason.toStdString());
        result.insert(QStringLiteral("previewUrl"), PreviewFiles::previewUrlFor(pathOf(result)));
        return result;
    }
    case Mode::NativePreview:
        // With a page to report to, the host is started at once and tells about itself.
        if (!eventChannel)
            probeNativeHost(pathOf(result));
        result.insert(QStringLiteral("preparedNativePreview"), true);
        return result;
    case Mode::OpenExternally:
        result.insert(QStringLiteral("preparedDefaultOpen"), true);
        return result;
    // prepare handles Warm before it calls present, so this case only falls through to return the
    // base result.
    case Mode::Warm:
        break;
    }
    return result;
}
