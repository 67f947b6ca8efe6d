/*
 * Reads and writes native-messaging frames on raw descriptors. readNativeFrame decodes the 4-byte
 * little-endian length, refuses an empty or over-limit frame before allocating, then fills the
 * body piece by piece; writeNativeFrame sends header and body together with writev, resuming after
 * partial writes.
 */
#include "nativemessaging.h"

#include "frame.h"

#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>

namespace orvane::nativehost {

namespace {

// 1 MiB: the body buffer grows by at most this much per read.
constexpr std::size_t kReadPiece = 1 << 20;

}  // namespace

NativeFrame readNativeFrame(int fd)
{
    NativeFrame frame;
    unsigned char header[4];
    // A failed header read keeps the default EndOfInput status.
    if (!orvane::ipc::readExact(fd, header, sizeof header))
        return frame;
    // Little-endian: bytes 10 00 00 00 give 16.
    frame.announcedLength = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 | std::uint32_t(header[2]) << 16
        | std::uint32_t(header[3]) << 24;
    if (frame.announcedLength == 0) {
        frame.status = FrameReadStatus::Empty;
        return frame;
    }
    if (frame.announcedLength > kMaxNativeFrameSize) {
        frame.status = FrameReadStatus::TooLong;
        return frame;
    }
    // Grows with what really arrives, so a header that lies costs no more than the bytes sent.
    std::size_t done = 0;
    while (done < frame.announcedLength) {
        const std::size_t piece = std::min<std::size_t>(kReadPiece, frame.announcedLength - done);
        frame.body.resize(done + piece);
        // A short read leaves no partial body behind.
        if (!orvane::ipc::readExact(fd, frame.body.data() + done, piece)) {
            frame.body.clear();
            frame.status = FrameReadStatus::Truncated;
            return frame;
        }
        done += piece;
    }
    frame.status = FrameReadStatus::Ok;
    return frame;
}

bool writeNativeFrame(int fd, std::string_view body)
{
    if (body.size() > kMaxNativeFrameSize)
        return false;
    unsigned char header[4];
    orvane::ipc::encodeFrameHeader(std::uint32_t(body.size()), header);
    iovec pieces[2] = {{header, sizeof header}, {const_cast<char *>(body.data()), body.size()}};
    std::size_t remaining = sizeof header + body.size();
    int first = 0;
    while (remaining > 0) {
        // Writes only the pieces not yet fully sent; EINTR retries, while zero or another error
        // ends the write.
        const ssize_t written = ::writev(fd, pieces + first, 2 - first);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        remaining -= std::size_t(written);
        std::size_t left = std::size_t(written);
        // Skips pieces that were fully sent and advances into a partly sent one: with a 4-byte
        // header and a 10-byte body, 6 bytes written finish the header and move the body start by
        // 2, leaving 8.
        while (first < 2 && left >= pieces[first].iov_len) {
            left -= pieces[first].iov_len;
            ++first;
        }
        if (first < 2) {
            pieces[first].iov_base = static_cast<char *>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    return true;
}

}  // namespace orvane::nativehost
