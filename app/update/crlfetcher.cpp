/*
 * Downloads revocation lists in parallel through one network manager. It keeps a body for each
 * reply as data arrives, then sorts each reply into the fetched lists or the failures when it
 * ends, is cut off for size or runs out of time. The pending flag and the reply list together
 * decide when finished() is emitted: only after start()'s queued call has run and no reply is
 * left, and only once for each start().
 */
#include "update/crlfetcher.h"

#include "update/updatemanager.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

// A null manager is replaced by one parented to this fetcher.
CrlFetcher::CrlFetcher(QNetworkAccessManager *network, QObject *parent)
    : QObject(parent), m_network(network ? network : new QNetworkAccessManager(this))
{
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this, &CrlFetcher::onTimeLimit);
}

CrlFetcher::~CrlFetcher() { cancel(); }

void CrlFetcher::start(const QStringList &urls, int limitMs)
{
    // A second start() first drops the replies of the first one, with no finished() for them.
    cancel();
    m_crls.clear();
    m_failures.clear();
    for (const QString &text : urls) {
        QNetworkRequest request{QUrl(text)};
        request.setRawHeader("User-Agent", UpdateManager::userAgent());
        // Redirects that would go from HTTPS to HTTP are refused, and at most five are followed.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setMaximumRedirectsAllowed(5);
        request.setTransferTimeout(limitMs);
        QNetworkReply *reply = m_network->get(request);
        // Caps Qt's read buffer so a large body arrives in pieces and onReadyRead() can stop it
        // once it passes kMaxCrlBytes.
        reply->setReadBufferSize(1024 * 1024);
        m_replies.append(reply);
        connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onReadyRead(reply); });
        connect(reply, &QNetworkReply::finished, this, [this, reply] { onFinished(reply); });
    }
    m_limit.start(limitMs);
    // With nothing to fetch, finished() still comes from the event loop, never from start().
    m_finishPending = true;
    QMetaObject::invokeMethod(this, &CrlFetcher::finishWhenDone, Qt::QueuedConnection);
}

void CrlFetcher::cancel()
{
    m_limit.stop();
    m_finishPending = false;
    for (const QPointer<QNetworkReply> &reply : std::as_const(m_replies)) {
        if (!reply)
            continue;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_replies.clear();
    m_bodies.clear();
}

void CrlFetcher::onReadyRead(QNetworkReply *reply)
{
    QByteArray &body = m_bodies[reply];
    body += reply->readAll();
    // Over the cap, the reply is disconnected before the abort, so onFinished() never runs for it
    // and it is counted as a failure here.
    if (body.size() > kMaxCrlBytes) {
        m_failures << reply->url().toString() + QLatin1String(": larger than a revocation list may be");
        m_bodies.remove(reply);
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        m_replies.removeAll(reply);
        finishWhenDone();
    }
}

void CrlFetcher::onFinished(QNetworkReply *reply)
{
    m_replies.removeAll(reply);
    reply->deleteLater();
    QByteArray body = m_bodies.take(reply);
    if (reply->error() == QNetworkReply::NoError) {
        body += reply->readAll();
        if (body.size() <= kMaxCrlBytes)
            m_crls << body;
        else
            m_failures << reply->url().toString() + QLatin1String(": larger than a revocation list may be");
    } else {
        m_failures << reply->url().toString() + QLatin1String(": ") + reply->errorString();
    }
    finishWhenDone();
}

void CrlFetcher::onTimeLimit()
{
    // Every reply still open at the limit becomes a failure; replies that already ended keep their
    // result.
    for (const QPointer<QNetworkReply> &reply : std::as_const(m_replies)) {
        if (!reply)
            continue;
        m_failures << reply->url().toString() + QLatin1String(": no answer in time");
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_replies.clear();
    m_bodies.clear();
    finishWhenDone();
}

void CrlFetcher::finishWhenDone()
{
    // Emits only after start()'s queued call has run and once the last reply is gone; clearing the
    // flag keeps a later call from emitting again.
    if (!m_finishPending || !m_replies.isEmpty())
        return;
    m_finishPending = false;
    m_limit.stop();
    emit finished();
}
