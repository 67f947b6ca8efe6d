#pragma once

#include "nativemessagelimits.h"

#include <QByteArray>
#include <QString>

// The native-messaging frames of the USB/eID helpers: a 4-byte little-endian length followed by
// that many bytes of UTF-8 JSON. The buffer keeps what was read across takes, so a handshake and
// a response that arrive in one burst are both found.
class NativeMessageBuffer
{
public:
    // Longest body accepted (64 MiB); a header announcing more ends the read.
    static constexpr quint32 kMaxFrameLength = orvane::ipc::kMaxNativeMessageLength;

    enum class Take { Incomplete, Frame, BadLength };

    void append(const QByteArray &bytes) { m_bytes.append(bytes); }
    // A whole frame's body into `body` (Frame), or nothing yet (Incomplete), or a header over the
    // limit (BadLength, with `badLength` set). The bytes after a taken frame stay for the next take.
    Take take(QByteArray *body, quint32 *badLength = nullptr);
    qsizetype pendingBytes() const { return m_bytes.size(); }

    // The frame of `body`: header and body in one piece.
    static QByteArray frame(const QByteArray &body);
    static QString badLengthMessage(quint32 length);

private:
    QByteArray m_bytes;
};
