/*
 * Blocking descriptor I/O under the frame layer on Linux. readExact loops over read until the
 * whole buffer is filled. writeAll loops over writev until both pieces have gone out. Both retry
 * on EINTR and return false at end of input or on any other error. setBinaryStdio is empty here.
 */
#include "descriptorio.h"

#include <cerrno>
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
        // Asks for at most kMaxReadChunk bytes per call; a short read only advances the cursor,
        // and the loop asks again.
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

bool writeAll(int fd, std::string_view first, std::string_view second)
{
    iovec vectors[2];
    int left = 0;
    for (const std::string_view piece : {first, second}) {
        // Empty pieces are left out, so `left` counts only vectors that still hold bytes.
        if (!piece.empty())
            vectors[left++] = iovec{const_cast<char *>(piece.data()), piece.size()};
    }
    iovec *next = vectors;
    while (left > 0) {
        const ssize_t written = ::writev(fd, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        std::size_t done = static_cast<std::size_t>(written);
        // Drops the vectors writev finished. For example, with a 4-byte header, a 10-byte body and
        // 6 bytes written, the header is dropped and done becomes 2; the body then starts 2 bytes
        // later with length 8.
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return true;
}

}  // namespace orvane::ipc
