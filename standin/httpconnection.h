#pragma once

#include "httpmessage.h"

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

// One client connection: reads HTTP/1.1 requests (Content-Length bodies, keep-alive,
// "Expect: 100-continue"), hands each to the handler and writes its answer in the delivery
// mode the answer asks for. One request at a time; the next is read after the answer is out.
class HttpConnection : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    HttpConnection(QTcpSocket *socket, Handler handler, QObject *parent = nullptr);

    static constexpr int kMaxHeadBytes = 64 * 1024;
    static constexpr qint64 kMaxBodyBytes = qint64(256) * 1024 * 1024;

private:
    void readAvailable();
    bool parseHead(int headEnd);
    void finishRequest();
    void deliver(const HttpResponse &response);
    void writeHead(const HttpResponse &response, qint64 announcedLength);
    void dripNext();
    void pumpFile();
    void finishAnswer();
    void refuse(int status, const QString &code, const QString &message);
    void closeAfterWrite();

    QPointer<QTcpSocket> m_socket;
    Handler m_handler;
    QByteArray m_buffer;
    HttpRequest m_request;
    bool m_haveHead = false;
    bool m_busy = false;
    bool m_keepAlive = true;
    bool m_continueSent = false;
    bool m_headOnly = false;
    qint64 m_bodyLength = 0;

    QTimer m_dripTimer;
    QByteArray m_dripBody;
    qint64 m_dripOffset = 0;
    int m_dripChunk = 1;

    QFile m_bodyFile;
};
