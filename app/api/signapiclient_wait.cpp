// The one place where a call waits for its reply: local event loop, timeout, cancel poll.
#include "api/signapiclient.h"

#include "base/programexit.h"

#include <QEventLoop>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <optional>

namespace {

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body of one reply, read as it arrives. With a Content-Length the buffer is sized once and
// filled in place; without one (or when more arrives than announced) the bytes are appended.
class IncomingBody
{
public:
    void take(QNetworkReply *reply)
    {
        if (!reply)
            return;
        if (!m_sized) {
            m_sized = true;
            const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
            if (announced > 0 && announced <= SignApiClient::kMaxPresizedBodyBytes)
                m_bytes.resize(announced); // pages are touched only as they are written
        }
        while (m_filled < m_bytes.size()) {
            const qint64 read = reply->read(m_bytes.data() + m_filled, m_bytes.size() - m_filled);
            if (read <= 0)
                return;
            m_filled += read;
        }
        const QByteArray rest = reply->readAll();
        if (!rest.isEmpty()) {
            m_bytes.truncate(m_filled);
            m_bytes.append(rest);
            m_filled = m_bytes.size();
        }
    }
    QByteArray finish()
    {
        m_bytes.truncate(m_filled); // a reply that ended short keeps only what came
        return std::move(m_bytes);
    }

private:
    QByteArray m_bytes;
    qint64 m_filled = 0;
    bool m_sized = false;
};

} // namespace

SignApiClient::ReplyData SignApiClient::waitForReply(QNetworkReply *reply, int timeoutMs, const CancelTest &cancel,
                                                     const BodySink &sink, qint64 *streamed)
{
    QPointer<QNetworkReply> guard(reply);
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    timeout.setTimerType(Qt::PreciseTimer); // a coarse timer may end the wait up to 5 % early
    QTimer cancelPoll;
    cancelPoll.setInterval(kCancelPollMs);
    bool cancelled = false;
    IncomingBody incoming;

    // Take the body while it arrives, straight into one buffer of the announced size: the copy
    // (and the first touch of a large buffer's pages) overlaps the transfer instead of following it.
    // A streamed download hands a successful answer's body to the sink in 1 MiB pieces; error
    // pages and redirects are still read into memory (they are small).
    std::optional<orvane::Failure> sinkFailure;
    QByteArray chunk;
    auto feedSink = [&] {
        if (!guard || sinkFailure)
            return;
        chunk.resize(1024 * 1024);
        for (;;) {
            const qint64 read = guard->read(chunk.data(), chunk.size());
            if (read <= 0)
                return;
            sinkFailure = sink(chunk.constData(), read);
            if (streamed)
                *streamed += read;
            if (sinkFailure) {
                guard->abort();
                loop.quit();
                return;
            }
        }
    };
    auto streaming = [&] {
        return sink && guard && isSuccessStatus(guard->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    };
    connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        if (streaming())
            feedSink();
        else
            incoming.take(guard);
    });
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The caller's cancel, or the program quitting, abandons the request.
    connect(&cancelPoll, &QTimer::timeout, &loop, [&] {
        if (cancelled || !guard || guard->isFinished() || !(ProgramExit::isUnderway() || (cancel && cancel())))
            return;
        cancelled = true;
        guard->abort();
        loop.quit();
    });
    cancelPoll.start();
    timeout.start(qMax(0, timeoutMs));
    if (!reply->isFinished())
        loop.exec();
    cancelPoll.stop();

    if (cancelled || !guard) {
        // A reply destroyed under the wait (its manager went away) ends the call like a cancel.
        if (guard)
            reply->deleteLater();
        throw orvane::Failure("ORVANE_SIGN_NETWORK_CANCELLED");
    }
    // A reply that finished while the timer ran out still counts as finished.
    if (!reply->isFinished()) {
        reply->abort();
        reply->deleteLater();
        throw orvane::Failure("ORVANE_SIGN_NETWORK_TIMEOUT");
    }
    timeout.stop();

    ReplyData data;
    data.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    data.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    data.contentDisposition = QString::fromUtf8(reply->rawHeader("Content-Disposition"));
    if (streaming())
        feedSink();
    else
        incoming.take(guard);
    data.body = incoming.finish();
    if (isRedirectStatus(data.status) && reply->hasRawHeader("Location"))
        data.redirectTarget = reply->url().resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
    const bool transportError = reply->error() != QNetworkReply::NoError && data.status <= 0;
    const QString errorText = reply->errorString();
    if (reply->error() != QNetworkReply::NoError && isSuccessStatus(data.status))
        data.transferError = errorText;
    reply->deleteLater();
    if (sinkFailure)
        throw *sinkFailure;
    if (transportError)
        throw orvane::Failure::fromText(errorText.toStdString());
    return data;
}
