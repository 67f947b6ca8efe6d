#pragma once
// Fetches certificate revocation lists for the signature check: plain GETs through the
// updater's own network manager (so the program's network settings apply), every list at most
// kMaxCrlBytes, all of them within one overall time limit. A list that cannot be fetched is left
// out and named in failures(); judging what is missing is the caller's part.
//
// Threading: GUI thread (network replies). Owns its replies; cancel() or destruction aborts them
// without a finished() signal.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

class QNetworkAccessManager;
class QNetworkReply;

class CrlFetcher : public QObject
{
    Q_OBJECT
public:
    // `network` may be null: the fetcher then makes a manager of its own.
    CrlFetcher(QNetworkAccessManager *network, QObject *parent);
    ~CrlFetcher() override;

    // finished() follows exactly once (after the event loop turns, also for no URLs).
    void start(const QStringList &urls, int limitMs);
    void cancel();
    bool isRunning() const { return !m_replies.isEmpty() || m_finishPending; }

    QList<QByteArray> crls() const { return m_crls; }
    // "URL: reason" for each list that could not be fetched.
    QStringList failures() const { return m_failures; }

    static constexpr qint64 kMaxCrlBytes = 32 * 1024 * 1024;

signals:
    void finished();

private:
    void onReadyRead(QNetworkReply *reply);
    void onFinished(QNetworkReply *reply);
    void onTimeLimit();
    void finishWhenDone();

    QPointer<QNetworkAccessManager> m_network;
    QList<QPointer<QNetworkReply>> m_replies;
    QHash<QNetworkReply *, QByteArray> m_bodies;
    QList<QByteArray> m_crls;
    QStringList m_failures;
    QTimer m_limit;
    bool m_finishPending = false;
};
