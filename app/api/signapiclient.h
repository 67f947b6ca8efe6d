#pragma once

#include "failure.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class AppState;
class QNetworkAccessManager;
class QNetworkReply;
class SignUrlPolicy;

// Every authenticated HTTP exchange with the signing service: JSON requests, downloads and
// document uploads. Synchronous by design: each call waits in a local event loop, so callers
// on the GUI thread must tolerate re-entrance and long calls belong on worker threads (each
// with its own client). Failures are thrown as orvane::Failure (a failure of the network layer
// itself as that layer's error text, read as "CODE: message"). Credentials leave only for
// credentialed service URLs; redirects are judged by the same rules before they are followed.
class SignApiClient : public QObject
{
    Q_OBJECT
public:
    // Returns true when the caller wants the request abandoned; polled every 25 ms. Every
    // request is abandoned the same way once the program quits (ORVANE_SIGN_NETWORK_CANCELLED).
    using CancelTest = std::function<bool()>;

    SignApiClient(const AppState *state, const SignUrlPolicy *policy, QObject *parent = nullptr);

    QJsonObject getJson(const QString &path, int timeoutMs);
    QJsonObject postJson(const QString &path, const QJsonObject &body, int timeoutMs);
    QJsonObject requestJson(const QString &method, const QString &path, const QJsonObject &body, int timeoutMs,
                            const CancelTest &cancel = CancelTest());
    QByteArray download(const QString &urlText, int timeoutMs, const CancelTest &cancel = CancelTest(),
                        QString *contentType = nullptr, QString *fileName = nullptr);
    // Where a streamed download's body goes, chunk by chunk as it arrives; a returned failure
    // ends the download and is thrown by it.
    using BodySink = std::function<std::optional<orvane::Failure>(const char *data, qint64 size)>;
    struct StreamedDownload
    {
        QString contentType;
        QString fileName;   // from Content-Disposition, cleaned
        qint64 bytes = 0;
    };
    // Like download(), but the body never sits in memory: it goes to the sink as it arrives.
    StreamedDownload downloadTo(const QString &urlText, int timeoutMs, const BodySink &sink,
                                const CancelTest &cancel = CancelTest());
    QJsonObject uploadDocument(const QString &filePath, const QString &fileName, const QString &sha256,
                               const QJsonObject &fields, int timeoutMs, const CancelTest &cancel = CancelTest());

    QUrl apiUrl(const QString &path) const;
    QNetworkRequest buildRequest(const QUrl &url, bool jsonBody) const;

    // Body text for error messages: white space collapsed, trimmed, at most 180 characters.
    static QString responseExcerpt(const QByteArray &body);
    // The failure the response's error object names (its code and message), or the fallback
    // code when it names no code.
    static orvane::Failure serviceFailure(const QJsonObject &response, const QString &fallbackCode);

    static constexpr int kCancelPollMs = 25;
    static constexpr int kMaxRedirects = 5;
    // Bodies announced up to this size are read into one buffer sized up front.
    static constexpr qint64 kMaxPresizedBodyBytes = qint64(512) * 1024 * 1024;
    static constexpr qint64 kStreamReadBufferBytes = qint64(4) * 1024 * 1024;

private:
    struct ReplyData
    {
        int status = 0;
        QString contentType;
        QString contentDisposition;
        QByteArray body;
        QUrl redirectTarget; // set for a 3xx answer with a Location
        // The transport failed after the status line arrived (connection cut, body shorter
        // than announced): the body is not the whole answer.
        QString transferError;
    };
    enum class Send { Get, Post, Patch };

    static bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

    QString baseUrl() const;
    ReplyData waitForReply(QNetworkReply *reply, int timeoutMs, const CancelTest &cancel,
                           const BodySink &sink = BodySink(), qint64 *streamed = nullptr);
    ReplyData sendJsonFollowingRedirects(Send send, QUrl url, const QByteArray &body, bool jsonBody, int timeoutMs,
                                         const CancelTest &cancel);
    ReplyData getDownloadFollowingRedirects(QUrl url, int timeoutMs, const CancelTest &cancel,
                                            const BodySink &sink = BodySink(), qint64 *streamed = nullptr);
    void checkDownloadUrl(const QUrl &url) const;

    const AppState *m_state = nullptr;
    const SignUrlPolicy *m_policy = nullptr;
    QNetworkAccessManager *m_network = nullptr;
};
