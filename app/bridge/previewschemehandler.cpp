/*
 * Answers requests on the custom preview scheme with files from the previews folder.
 * registerScheme declares the scheme once per process, and isPreviewHostUrl and schemeUrlFor map
 * an https preview-host address to the same host and path on that scheme. requestStarted checks,
 * in order, the method, the initiator, the host, the resolved path and the content type, failing
 * the job at the first refusal. Otherwise it replies with an opened file owned by the job and
 * counts the reply.
 */
#include "bridge/previewschemehandler.h"

#include "inertcontent.h"

#include "preview/previewfiles.h"
#include "state/signurlpolicy.h"

#include <QFile>
#include <QFileInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <atomic>

namespace {

// Replies handed to the engine so far; answeredCount reads it.
std::atomic<int> g_answered{0};

}  // namespace

PreviewSchemeHandler::PreviewSchemeHandler(const SignUrlPolicy *policy, const QString &previewsFolder, QObject *parent)
    : QWebEngineUrlSchemeHandler(parent), m_policy(policy), m_previewsFolder(previewsFolder)
{
}

void PreviewSchemeHandler::registerScheme()
{
    // Only the first call registers; later calls return at once.
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure, so the page's https origin may frame it without mixed-content refusals. No CORS:
    // no page may read it with fetch or XMLHttpRequest.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

bool PreviewSchemeHandler::isPreviewHostUrl(const QUrl &url)
{
    return url.scheme() == QLatin1String("https")
        && url.host().compare(QLatin1String(PreviewFiles::kPreviewHost), Qt::CaseInsensitive) == 0
        && (url.port() == -1 || url.port() == 443);
}

QUrl PreviewSchemeHandler::schemeUrlFor(const QUrl &previewHostUrl)
{
    QUrl url;
    url.setScheme(QLatin1String(kScheme));
    url.setHost(QLatin1String(PreviewFiles::kPreviewHost));
    // Only the path is carried over, kept fully encoded and set in tolerant mode so
    // percent-escapes survive; query and fragment are dropped.
    url.setPath(previewHostUrl.path(QUrl::FullyEncoded), QUrl::TolerantMode);
    return url;
}

bool PreviewSchemeHandler::allowsInitiator(const SignUrlPolicy *policy, const QUrl &initiator)
{
    if (!policy || initiator.isEmpty())
        return false;
    const QString origin = SignUrlPolicy::originOf(initiator);
    // Allowed when the initiator's origin is the service origin, or when the initiator, taken
    // whole or as an origin, is the PDF viewer origin.
    return origin == policy->serviceOrigin() || initiator.toString() == QLatin1String(kPdfViewerOrigin)
        || SignUrlPolicy::originOf(initiator) == QLatin1String(kPdfViewerOrigin);
}

QByteArray PreviewSchemeHandler::contentTypeFor(const QString &path)
{
    return InertContent::judge(path).contentType;
}

void PreviewSchemeHandler::requestStarted(QWebEngineUrlRequestJob *job)
{
    if (job->requestMethod() != "GET" || !allowsInitiator(m_policy, job->initiator())) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QUrl url = job->requestUrl();
    if (url.host().compare(QLatin1String(PreviewFiles::kPreviewHost), Qt::CaseInsensitive) != 0) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The decoded path is resolved under the previews folder; an empty result means the path is
    // refused.
    const QString path = PreviewFiles::resolveHostPath(m_previewsFolder, url.path(QUrl::FullyDecoded));
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // Only content that cannot run script or load anything: every preview shares this origin.
    const QByteArray contentType = contentTypeFor(path);
    if (contentType.isEmpty()) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The job reads the file on the engine's thread; the file goes with the job.
    auto *file = new QFile(path, job);
    if (!file->open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    job->reply(contentType, file);
    // Counted only after a reply, never on a failed job.
    ++g_answered;
}

int PreviewSchemeHandler::answeredCount() { return g_answered.load(); }
