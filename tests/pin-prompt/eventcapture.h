#pragma once
// What a prompt wrote on its event descriptor, captured in an anonymous memory file, and the
// frames a test expects to find there.

#include <QByteArray>

#include <sys/mman.h>
#include <unistd.h>

class EventCapture {
public:
    EventCapture() : m_fd(::memfd_create("pin-prompt-events", MFD_CLOEXEC)) {}
    ~EventCapture() { ::close(m_fd); }
    EventCapture(const EventCapture &) = delete;
    EventCapture &operator=(const EventCapture &) = delete;

    int fd() const { return m_fd; }

    QByteArray bytes() const
    {
        QByteArray all;
        char chunk[4096];
        off_t offset = 0;
        for (;;) {
            const ssize_t got = ::pread(m_fd, chunk, sizeof chunk, offset);
            if (got <= 0)
                return all;
            all.append(chunk, int(got));
            offset += got;
        }
    }

private:
    int m_fd;
};

// A frame as the reader sees it: 4-byte little-endian length, then the body.
inline QByteArray frame(const QByteArray &body)
{
    const quint32 n = quint32(body.size());
    QByteArray out;
    out.append(char(n & 0xFF)).append(char((n >> 8) & 0xFF)).append(char((n >> 16) & 0xFF)).append(char(n >> 24));
    return out + body;
}

// The envelope of a prompt event, written out by hand.
inline QByteArray promptEvent(const QByteArray &id, const QByteArray &type, const QByteArray &payload)
{
    return "{\"schemaVersion\":\"0.1.0\",\"kind\":\"event\",\"id\":\"" + id
        + "\",\"correlationId\":null,\"type\":\"" + type + "\",\"source\":\"prompt\",\"payload\":" + payload + "}";
}

inline QByteArray resultFrames(const QByteArray &payload, const QByteArray &pinUtf8)
{
    return frame(promptEvent("pin-prompt-result", "secret/pin", payload)) + frame(pinUtf8);
}

inline QByteArray cancelFrame(const QByteArray &payload)
{
    return frame(promptEvent("pin-prompt-cancel", "secret/cancel", payload));
}

// JSON written with single quotes, so tables need no escaped double quotes.
inline QByteArray J(const char *text)
{
    return QByteArray(text).replace('\'', '"');
}
