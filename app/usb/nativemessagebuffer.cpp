/*
 * Splits the helpers' byte stream into length-prefixed frames and builds outgoing ones; take reads
 * the header, checks it against the limit before waiting for any body, and removes only a complete
 * frame from the front.
 */
#include "usb/nativemessagebuffer.h"

#include <QtEndian>

NativeMessageBuffer::Take NativeMessageBuffer::take(QByteArray *body, quint32 *badLength)
{
    if (m_bytes.size() < 4)
        return Take::Incomplete;
    const quint32 length = qFromLittleEndian<quint32>(m_bytes.constData());
    if (length > kMaxFrameLength) {
        if (badLength)
            *badLength = length;
        return Take::BadLength;
    }
    // A header of 10 needs 14 bytes buffered; with 13 nothing is removed and the next append
    // continues it.
    if (quint64(m_bytes.size()) < quint64(length) + 4)
        return Take::Incomplete;
    *body = m_bytes.mid(4, qsizetype(length));
    m_bytes.remove(0, qsizetype(length) + 4);
    return Take::Frame;
}

QByteArray NativeMessageBuffer::frame(const QByteArray &body)
{
    QByteArray framed(4, Qt::Uninitialized);
    qToLittleEndian<quint32>(quint32(body.size()), framed.data());
    return framed + body;
}

QString NativeMessageBuffer::badLengthMessage(quint32 length)
{
    return QStringLiteral("Bad native-message frame length: %1").arg(length);
}
