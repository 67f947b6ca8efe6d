// The one place where a call waits for its reply: local event loop, timeout, cancel poll.
#include "signapiclient.h"

#include <QEventLoop>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString &text) { throw std::runtime_error(text.toUtf8().toStdString()); }

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

SignApiClient::ReplyData SignApiClient::waitForReply(QNetworkReply *reply, int timeoutMs, const CancelTest &cancel)
{
    QPointer<QNetworkReply> guard(reply);
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QTimer cancelPoll;
    cancelPoll.setInterval(kCancelPollMs);
    bool cancelled = false;

    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (cancel) {
        connect(&cancelPoll, &QTimer::timeout, &loop, [&] {
            if (cancelled || !guard || guard->isFinished() || !cancel())
                return;
            cancelled = true;
            guard->abort();
            loop.quit();
        });
        cancelPoll.start();
    }
    timeout.start(qMax(0, timeoutMs));
    if (!reply->isFinished())
        loop.exec();
    cancelPoll.stop();

    if (cancelled) {
        reply->deleteLater();
        fail(QStringLiteral("ORVANE_SIGN_NETWORK_CANCELLED"));
    }
    // A reply that finished while the timer ran out still counts as finished.
    if (!reply->isFinished()) {
        reply->abort();
        reply->deleteLater();
        fail(QStringLiteral("ORVANE_SIGN_NETWORK_TIMEOUT"));
    }
    timeout.stop();

    ReplyData data;
    data.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    data.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    data.contentDisposition = QString::fromUtf8(reply->rawHeader("Content-Disposition"));
    data.body = reply->readAll();
    if (isRedirectStatus(data.status) && reply->hasRawHeader("Location"))
        data.redirectTarget = reply->url().resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
    const bool transportError = reply->error() != QNetworkReply::NoError && data.status <= 0;
    const QString errorText = reply->errorString();
    reply->deleteLater();
    if (transportError)
        fail(errorText);
    return data;
}
