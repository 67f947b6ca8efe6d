#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

class SignUrlPolicy;

// The preview host of the page: https://<preview host>/<relative path> is the file of that
// relative path under the previews folder, and nothing else. The browser cannot serve an
// https address itself, so the profile's request interceptor turns such a request into the
// same address on a scheme of our own (schemeUrlFor), which this handler answers:
//  - only GET, only for a request started by the service's own pages (or the browser's PDF
//    viewer showing such a file), so a page of another origin cannot read previews;
//  - only a regular file under the folder: no "." or ".." parts, no link leading out;
//  - only inert content (InertContent: PDF, raster pictures, plain text with its charset),
//    since every preview shares this one origin; anything else is refused before a byte goes.
class PreviewSchemeHandler : public QWebEngineUrlSchemeHandler
{
    Q_OBJECT
public:
    PreviewSchemeHandler(const SignUrlPolicy *policy, const QString &previewsFolder, QObject *parent = nullptr);

    void requestStarted(QWebEngineUrlRequestJob *job) override;

    // Registers the scheme with the engine; must run before the first profile exists (and
    // before the application object, to be safe). Later calls do nothing.
    static void registerScheme();
    static bool isPreviewHostUrl(const QUrl &url);
    static QUrl schemeUrlFor(const QUrl &previewHostUrl);
    // Whether a request started by `initiator` may read previews.
    static bool allowsInitiator(const SignUrlPolicy *policy, const QUrl &initiator);
    // The type a file is served with; empty when it is refused.
    static QByteArray contentTypeFor(const QString &path);
    // Files handed to the engine so far in this process (for tests and diagnostics).
    static int answeredCount();

    static constexpr const char *kScheme = "orvane-preview";
    // The browser's built-in PDF viewer reads the file it shows.
    static constexpr const char *kPdfViewerOrigin = "chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai";

private:
    const SignUrlPolicy *m_policy = nullptr;
    QString m_previewsFolder;
};
