#include "frame.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace orvane::ipc {

void setBinaryStdio()
{
}

bool readExact(int fd, void *data, std::size_t size)
{
    auto *cursor = static_cast<unsigned char *>(data);
    while (size > 0) {
        const std::size_t chunk = size < kMaxReadChunk ? size : kMaxReadChunk;
        const ssize_t got = ::read(fd, cursor, chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        cursor += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

namespace {

constexpr std::size_t kBodyGrowthStep = 1024 * 1024;

std::optional<std::uint32_t> acceptedLength(const unsigned char header[4])
{
    const std::uint32_t length = std::uint32_t(header[0]) | (std::uint32_t(header[1]) << 8)
        | (std::uint32_t(header[2]) << 16) | (std::uint32_t(header[3]) << 24);
    if (length == 0 || length > kMaxReadFrameSize)
        return std::nullopt;
    return length;
}

ByteSource fdSource(int fd)
{
    return [fd](void *data, std::size_t size) -> std::size_t {
        return readExact(fd, data, size) ? size : 0;
    };
}

bool writeAllVectors(int fd, iovec *vectors, int count)
{
    while (count > 0) {
        const ssize_t written = ::writev(fd, vectors, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        std::size_t left = static_cast<std::size_t>(written);
        while (count > 0 && left >= vectors->iov_len) {
            left -= vectors->iov_len;
            ++vectors;
            --count;
        }
        if (count > 0) {
            vectors->iov_base = static_cast<char *>(vectors->iov_base) + left;
            vectors->iov_len -= left;
        }
    }
    return true;
}

}  // namespace

std::optional<std::uint32_t> readFrameHeader(const ByteSource &source)
{
    unsigned char header[4];
    if (source(header, sizeof header) != sizeof header)
        return std::nullopt;
    return acceptedLength(header);
}

std::optional<std::uint32_t> readFrameHeader(int fd)
{
    unsigned char header[4];
    if (!readExact(fd, header, sizeof header))
        return std::nullopt;
    return acceptedLength(header);
}

std::optional<std::string> readFrame(const ByteSource &source)
{
    const std::optional<std::uint32_t> length = readFrameHeader(source);
    if (!length)
        return std::nullopt;
    // The body grows as its bytes arrive, so a header that promises more than ever comes costs
    // no more memory than the bytes that did come.
    std::string body;
    while (body.size() < *length) {
        const std::size_t piece = std::min<std::size_t>(*length - body.size(), kBodyGrowthStep);
        const std::size_t offset = body.size();
        body.resize(offset + piece);
        if (source(body.data() + offset, piece) != piece)
            return std::nullopt;
    }
    return body;
}

std::optional<std::string> readFrameFromFd(int fd)
{
    return readFrame(fdSource(fd));
}

std::optional<std::string> readFrame()
{
    return readFrameFromFd(STDIN_FILENO);
}

std::optional<std::string> FrameBufferReader::next()
{
    return readFrame([this](void *data, std::size_t size) -> std::size_t {
        const std::size_t available = m_bytes.size() - m_offset;
        if (available < size)
            return 0;
        std::memcpy(data, m_bytes.data() + m_offset, size);
        m_offset += size;
        return size;
    });
}

void encodeFrameHeader(std::uint32_t size, unsigned char header[4])
{
    header[0] = static_cast<unsigned char>(size & 0xFF);
    header[1] = static_cast<unsigned char>((size >> 8) & 0xFF);
    header[2] = static_cast<unsigned char>((size >> 16) & 0xFF);
    header[3] = static_cast<unsigned char>((size >> 24) & 0xFF);
}

std::string encodeFrame(std::string_view body)
{
    if (body.size() > kMaxWriteFrameSize)
        return {};
    unsigned char header[4];
    encodeFrameHeader(static_cast<std::uint32_t>(body.size()), header);
    std::string frame(reinterpret_cast<const char *>(header), sizeof header);
    frame.append(body);
    return frame;
}

bool writeFrameToFd(int fd, std::string_view body)
{
    if (body.size() > kMaxWriteFrameSize)
        return false;
    unsigned char header[4];
    encodeFrameHeader(static_cast<std::uint32_t>(body.size()), header);
    iovec vectors[2];
    vectors[0].iov_base = header;
    vectors[0].iov_len = sizeof header;
    vectors[1].iov_base = const_cast<char *>(body.data());
    vectors[1].iov_len = body.size();
    return writeAllVectors(fd, vectors, body.empty() ? 1 : 2);
}

bool writeFrame(std::string_view body)
{
    // Anything a caller left in the stdout stream must go out before the frame, not after it.
    std::fflush(stdout);
    return writeFrameToFd(STDOUT_FILENO, body);
}

bool writeFrameToFile(std::FILE *out, std::string_view body)
{
    if (body.size() > kMaxWriteFrameSize)
        return false;
    unsigned char header[4];
    encodeFrameHeader(static_cast<std::uint32_t>(body.size()), header);
    const bool written = std::fwrite(header, 1, sizeof header, out) == sizeof header
        && std::fwrite(body.data(), 1, body.size(), out) == body.size();
    return std::fflush(out) == 0 && written;
}

}  // namespace orvane::ipc
