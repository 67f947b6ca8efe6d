/*
 * Reads and writes frames that carry a 4-byte little-endian length before the body. Every body
 * reader goes through readFrameWithLimit with a ByteSource: fdSource wraps a descriptor over
 * readExact, and FrameBufferReader serves bytes from memory at a moving offset. The readFrame
 * variants cap bodies at kMaxReadFrameSize and fold every non-Ok status into an empty optional.
 * readFrameHeader only decodes and checks the length. Writers build the header with
 * encodeFrameHeader, then either hand header and body to a single writeAll or fwrite both and
 * flush.
 */
#include "frame.h"

#include <algorithm>
#include <cstring>

namespace orvane::ipc {

namespace {

// Largest amount the body buffer grows by before that part of the body is read.
constexpr std::size_t kBodyGrowthStep = 1024 * 1024;

std::uint32_t decodeFrameHeader(const unsigned char header[4])
{
    // Byte 0 is the least significant: header bytes 0x10, 0x00, 0x00, 0x00 give a length of 16.
    return std::uint32_t(header[0]) | (std::uint32_t(header[1]) << 8) | (std::uint32_t(header[2]) << 16)
        | (std::uint32_t(header[3]) << 24);
}

std::optional<std::uint32_t> acceptedLength(const unsigned char header[4])
{
    const std::uint32_t length = decodeFrameHeader(header);
    // Zero and any length past 16 MiB are both refused, so callers of readFrameHeader cannot tell
    // an empty frame from an oversized one.
    if (length == 0 || length > kMaxReadFrameSize)
        return std::nullopt;
    return length;
}

ByteSource fdSource(int fd)
{
    return [fd](void *data, std::size_t size) -> std::size_t {
        // readExact is all-or-nothing, so this source delivers either the full size or 0.
        return readExact(fd, data, size) ? size : 0;
    };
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

FrameRead readFrameWithLimit(const ByteSource &source, std::uint32_t maxLength)
{
    FrameRead frame;
    unsigned char header[4];
    // Fewer than 4 header bytes arrived, so status keeps its default, EndOfInput.
    if (source(header, sizeof header) != sizeof header)
        return frame;
    frame.announcedLength = decodeFrameHeader(header);
    if (frame.announcedLength == 0) {
        frame.status = FrameReadStatus::Empty;
        return frame;
    }
    if (frame.announcedLength > maxLength) {
        frame.status = FrameReadStatus::TooLong;
        return frame;
    }
    // The body grows as its bytes arrive, so a header that promises more than ever comes costs
    // no more memory than the bytes that did come.
    while (frame.body.size() < frame.announcedLength) {
        // For example, a 3 MiB length grows the body by 1 MiB and reads it, three times over; an
        // input that ends after the first MiB costs only that MiB.
        const std::size_t piece = std::min<std::size_t>(frame.announcedLength - frame.body.size(), kBodyGrowthStep);
        const std::size_t offset = frame.body.size();
        frame.body.resize(offset + piece);
        if (source(frame.body.data() + offset, piece) != piece) {
            // A partial body is thrown away so it is never mistaken for data.
            frame.body.clear();
            frame.status = FrameReadStatus::Truncated;
            return frame;
        }
    }
    frame.status = FrameReadStatus::Ok;
    return frame;
}

FrameRead readFrameWithLimitFromFd(int fd, std::uint32_t maxLength)
{
    return readFrameWithLimit(fdSource(fd), maxLength);
}

std::optional<std::string> readFrame(const ByteSource &source)
{
    // Empty, TooLong and Truncated all become nullopt, the same result as end of input.
    FrameRead frame = readFrameWithLimit(source, kMaxReadFrameSize);
    if (frame.status != FrameReadStatus::Ok)
        return std::nullopt;
    return std::move(frame.body);
}

std::optional<std::string> readFrameFromFd(int fd)
{
    return readFrame(fdSource(fd));
}

std::optional<std::string> readFrame()
{
    return readFrameFromFd(kStandardInput);
}

std::optional<std::string> FrameBufferReader::next()
{
    return readFrame([this](void *data, std::size_t size) -> std::size_t {
        // A request the remaining bytes cannot fill returns 0 and leaves m_offset where it was, so
        // consumed() stops after the last request that was served in full.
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
    // An oversized body yields an empty string; a real frame always holds at least the 4 header
    // bytes, so the two cannot be confused.
    if (body.size() > kMaxWriteFrameSize)
        return {};
    unsigned char header[4];
    encodeFrameHeader(static_cast<std::uint32_t>(body.size()), header);
    std::string frame(reinterpret_cast<const char *>(header), sizeof header);
    frame.append(body);
    return frame;
}

bool writeFrameToFd(int fd, std::string_view body, std::uint64_t maxLength)
{
    // The size is checked before anything is written, so nothing partial goes out; this also keeps
    // the uint32 cast below lossless.
    if (body.size() > std::min(maxLength, kMaxWriteFrameSize))
        return false;
    unsigned char header[4];
    encodeFrameHeader(static_cast<std::uint32_t>(body.size()), header);
    return writeAll(fd, std::string_view(reinterpret_cast<const char *>(header), sizeof header), body);
}

bool writeFrame(std::string_view body)
{
    // Anything a caller left in the stdout stream must go out before the frame, not after it.
    std::fflush(stdout);
    return writeFrameToFd(kStandardOutput, body);
}

bool writeFrameToFile(std::FILE *out, std::string_view body)
{
    if (body.size() > kMaxWriteFrameSize)
        return false;
    unsigned char header[4];
    encodeFrameHeader(static_cast<std::uint32_t>(body.size()), header);
    const bool written = std::fwrite(header, 1, sizeof header, out) == sizeof header
        && std::fwrite(body.data(), 1, body.size(), out) == body.size();
    // Flushes even when an fwrite failed, and returns false if either step failed.
    return std::fflush(out) == 0 && written;
}

}  // namespace orvane::ipc
