#pragma once
// Frame helpers shared by the helper-frame and CNG host tests: build frames, split a captured
// stream into frames, and hand bytes to code that reads a descriptor.

#include "frame.h"

#include <QByteArray>
#include <QList>
#include <QTemporaryFile>

#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace frametest {

inline QByteArray frame(const QByteArray &body)
{
    return QByteArray::fromStdString(orvane::ipc::encodeFrame(std::string_view(body.constData(), body.size())));
}

inline QList<QByteArray> framesIn(const QByteArray &stream)
{
    QList<QByteArray> frames;
    orvane::ipc::FrameBufferReader reader(std::string_view(stream.constData(), std::size_t(stream.size())));
    while (const std::optional<std::string> body = reader.next())
        frames.append(QByteArray::fromStdString(*body));
    return frames;
}

// A descriptor open on a fresh temporary file holding `bytes`, positioned at the start.
inline int descriptorHolding(QTemporaryFile &file, const QByteArray &bytes)
{
    if (!file.open())
        return -1;
    file.write(bytes);
    file.flush();
    const int fd = ::dup(file.handle());
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// Everything a descriptor's file holds, from the start.
inline QByteArray contentsOf(int fd)
{
    ::lseek(fd, 0, SEEK_SET);
    QByteArray all;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
        all.append(chunk, int(got));
    return all;
}

}  // namespace frametest
