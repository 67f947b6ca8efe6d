/*
 * Serves HTTP/1.x requests on one TCP socket, one at a time. readAvailable gathers bytes,
 * parseHead reads the head and the Content-Length, finishRequest hands the whole request to the
 * handler, and deliver writes the answer in the way the response asks. m_busy halts parsing until
 * finishAnswer, which either reopens a keep-alive connection and resumes any bytes already
 * buffered, or closes it. The object owns its socket and deletes itself once the socket
 * disconnects.
 */
#include "httpconnection.h"

#include <QUrl>

HttpConnection::HttpConnection(QTcpSocket *socket, Handler handler, QObject *parent)
    : QObject(parent), m_socket(socket), m_handler(std::move(handler))
{
    // Parenting the socket makes it go with this object.
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::readAvailable);
    // Once the peer is gone no drip chunks are written, and deleteLater lets the current signal
    // finish before the object is freed.
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        m_dripTimer.stop();
        deleteLater();
    });
    connect(&m_dripTimer, &QTimer::timeout, this, &HttpConnection::dripNext);
    // Each time the socket drains, more of the body file is queued.
    connect(socket, &QTcpSocket::bytesWritten, this, &HttpConnection::pumpFile);
}

void HttpConnection::readAvailable()
{
    if (!m_socket)
        return;
    m_buffer.append(m_socket->readAll());
    // The loop handles every pipelined request found in one read, and it pauses while an answer is
    // still in progress.
    while (!m_busy && m_socket && m_socket->state() == QAbstractSocket::ConnectedState) {
        if (!m_haveHead) {
            const int headEnd = m_buffer.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                // Only an unfinished head larger than kMaxHeadBytes is refused; a shorter partial
                // head waits for more bytes.
                if (m_buffer.size() > kMaxHeadBytes)
                    refuse(431, QStringLiteral("STANDIN_HEAD_TOO_LARGE"), QStringLiteral("Request head too large."));
                return;
            }
            if (!parseHead(headEnd))
                return;
        }
        // The interim 100 Continue goes out at most once per request, and only while body bytes
        // are still missing.
        if (m_request.header("expect").toLower() == "100-continue" && !m_continueSent &&
            m_buffer.size() < m_bodyLength) {
            m_continueSent = true;
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (m_buffer.size() < m_bodyLength) {
            if (m_buffer.capacity() < m_bodyLength)
                m_buffer.reserve(m_bodyLength); // one allocation for a large upload
            return;
        }
        finishRequest();
    }
}

bool HttpConnection::parseHead(int headEnd)
{
    const QByteArray head = m_buffer.left(headEnd);
    // Adding 4 also drops the blank line that ends the head.
    m_buffer.remove(0, headEnd + 4);
    const QList<QByteArray> lines = head.split('\n');
    // The line is split on single spaces, so it needs exactly three parts: "GET / HTTP/1.1"
    // passes, while "GET /a b HTTP/1.1" is refused.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1.")) {
        refuse(400, QStringLiteral("STANDIN_BAD_REQUEST_LINE"), QStringLiteral("Malformed request line."));
        return false;
    }
    m_request = HttpRequest();
    m_request.method = requestLine.at(0);
    m_request.target = requestLine.at(1);
    const QUrl url = QUrl::fromEncoded(m_request.target, QUrl::TolerantMode);
    m_request.path = url.path(QUrl::FullyDecoded);
    m_request.query = QUrlQuery(url.query(QUrl::FullyEncoded));
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        // A line with no name before its colon is skipped rather than refused.
        if (colon <= 0)
            continue;
        // Names are stored in lower case, matching the lower-case names this class looks up.
        m_request.headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    // Only HTTP/1.1 without "Connection: close" stays open, so an HTTP/1.0 connection closes after
    // its answer.
    m_keepAlive = requestLine.at(2) == "HTTP/1.1" && m_request.header("connection").toLower() != "close";
    // Any transfer encoding is refused, because the body is read by its length alone.
    if (m_request.hasHeader("transfer-encoding")) {
        refuse(411, QStringLiteral("STANDIN_LENGTH_REQUIRED"), QStringLiteral("Send a Content-Length body."));
        return false;
    }
    bool lengthOk = true;
    const QByteArray lengthText = m_request.header("content-length");
    // No Content-Length means an empty body, while text such as "abc" or "-1" gives a 400.
    m_bodyLength = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&lengthOk);
    if (!lengthOk || m_bodyLength < 0) {
        refuse(400, QStringLiteral("STANDIN_BAD_LENGTH"), QStringLiteral("Malformed Content-Length."));
        return false;
    }
    if (m_bodyLength > kMaxBodyBytes) {
        refuse(413, QStringLiteral("STANDIN_BODY_TOO_LARGE"), QStringLiteral("Request body too large."));
        return false;
    }
    m_haveHead = true;
    m_continueSent = false;
    return true;
}

void HttpConnection::finishRequest()
{
    if (m_buffer.size() == m_bodyLength) {
        m_request.body.swap(m_buffer); // the common case: no copy of a large body
        m_buffer.clear();
    } else {
        m_request.body = m_buffer.left(m_bodyLength);
        m_buffer.remove(0, m_bodyLength);
    }
    m_haveHead = false;
    m_busy = true;
    // This is remembered for deliver, which then writes the head without the body.
    m_headOnly = m_request.method == "HEAD";
    const HttpRequest request = std::move(m_request);
    m_request = HttpRequest();
    deliver(m_handler(request));
}

void HttpConnection::writeHead(const HttpResponse &response, qint64 announcedLength)
{
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + HttpResponse::reasonPhrase(response.status) + "\r\n";
    for (const auto &entry : response.headers)
        head += entry.first + ": " + entry.second + "\r\n";
    // This method always writes Content-Length, so response headers need not carry it.
    head += "Content-Length: " + QByteArray::number(announcedLength) + "\r\n";
    head += m_keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    m_socket->write(head);
}

void HttpConnection::deliver(const HttpResponse &response)
{
    if (!m_socket)
        return;
    switch (response.delivery) {
    case HttpResponse::Delivery::NoAnswer:
        return; // stays busy: nothing more is read or written on this connection
    case HttpResponse::Delivery::Close:
        m_socket->abort();
        return;
    // The head announces only the body's length, but oversizeExtraBytes more "X" bytes follow
    // before the close.
    case HttpResponse::Delivery::Oversize:
        m_keepAlive = false;
        writeHead(response, response.body.size());
        m_socket->write(response.body);
        m_socket->write(QByteArray(response.oversizeExtraBytes, 'X'));
        closeAfterWrite();
        return;
    // The head announces the full length but only half the body is sent, e.g. 5 of 11 bytes, and
    // then the connection closes.
    case HttpResponse::Delivery::Truncated:
        m_keepAlive = false;
        writeHead(response, response.body.size());
        m_socket->write(response.body.left(response.body.size() / 2));
        closeAfterWrite();
        return;
    // The body goes out m_dripChunk bytes per timer tick. For example, 1000 bytes at 100 per tick
    // takes ten ticks, and the next tick closes the connection.
    case HttpResponse::Delivery::SlowDrip:
        writeHead(response, response.body.size());
        m_dripBody = response.body;
        m_dripOffset = 0;
        // Each is raised to at least 1, so a zero or negative setting still makes progress.
        m_dripChunk = qMax(1, response.dripChunkBytes);
        m_dripTimer.start(qMax(1, response.dripIntervalMs));
        return;
    case HttpResponse::Delivery::Normal:
        break;
    }
    if (!response.bodyFilePath.isEmpty()) {
        m_bodyFile.setFileName(response.bodyFilePath);
        // An unreadable file becomes a 500 answer, and the connection closes after it.
        if (!m_bodyFile.open(QIODevice::ReadOnly)) {
            m_keepAlive = false;
            deliver(HttpResponse::error(500, QStringLiteral("STANDIN_FILE"), QStringLiteral("Body file unreadable.")));
            return;
        }
        writeHead(response, m_bodyFile.size());
        if (m_headOnly) {
            m_bodyFile.close();
            finishAnswer();
        } else {
            pumpFile(); // finishes the answer once the file is out
        }
        return;
    }
    writeHead(response, response.body.size());
    if (!m_headOnly)
        m_socket->write(response.body); // a HEAD answer announces the length but carries no body
    finishAnswer();
}

void HttpConnection::pumpFile()
{
    if (!m_bodyFile.isOpen() || !m_socket)
        return;
    constexpr qint64 kPiece = 1024 * 1024;
    // Pieces are written until 2 MiB are queued. bytesWritten calls this again to refill, so a
    // large file is never held in memory whole.
    while (m_socket->bytesToWrite() < 2 * kPiece) {
        const QByteArray piece = m_bodyFile.read(kPiece);
        // An empty read is taken as the end of the file.
        if (piece.isEmpty()) {
            m_bodyFile.close();
            finishAnswer();
            return;
        }
        m_socket->write(piece);
    }
}

void HttpConnection::finishAnswer()
{
    if (!m_socket)
        return;
    if (!m_keepAlive) {
        closeAfterWrite();
        return;
    }
    m_busy = false;
    // Bytes of a next request may already be buffered and no readyRead will come for them. The
    // queued call parses them once this answer's calls have returned.
    if (!m_buffer.isEmpty())
        QMetaObject::invokeMethod(this, &HttpConnection::readAvailable, Qt::QueuedConnection);
}

void HttpConnection::dripNext()
{
    // The tick after the last chunk stops the timer and closes, so a dripped answer never keeps
    // its connection.
    if (!m_socket || m_dripOffset >= m_dripBody.size()) {
        m_dripTimer.stop();
        if (m_socket)
            closeAfterWrite();
        return;
    }
    m_socket->write(m_dripBody.mid(m_dripOffset, m_dripChunk));
    // On the last chunk the offset may pass the body's end; mid clamps the read, and the check
    // above ends the drip.
    m_dripOffset += m_dripChunk;
}

void HttpConnection::refuse(int status, const QString &code, const QString &message)
{
    // A refusal always closes, and m_busy stops the read loop from parsing any more of the buffer.
    m_keepAlive = false;
    m_busy = true;
    deliver(HttpResponse::error(status, code, message));
}

void HttpConnection::closeAfterWrite()
{
    if (m_socket)
        m_socket->disconnectFromHost(); // flushes what is still buffered, then closes
}
