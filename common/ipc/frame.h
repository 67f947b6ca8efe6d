#pragma once
// Length-prefixed frames on the helpers' standard streams and on the native-messaging channel
// between the app and the native host: a 4-byte little-endian body length, then the body (UTF-8
// JSON, or the raw bytes of a secret frame). Every reader and writer of such frames is here; the
// descriptor I/O under them is descriptorio.h.
//
// Reading is unbuffered on a descriptor (descriptor 0 for the helpers), so nothing is left
// behind in a stdio buffer and a secret frame can be read straight into caller memory. The
// length is checked before any memory is allocated for the body, and the body grows as its bytes
// arrive. Writing goes out on a descriptor with one gathered write per frame (header and body
// together), so there is no user-space buffer holding a copy of the body and nothing to flush
// afterwards.
//
// Threading: plain functions; one reader and one writer per descriptor at a time.
// Failure: readers return nothing (or say what was wrong, readFrameWithLimit), writers false.

#include "descriptorio.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::ipc {

// Bodies a reader accepts: 1 to 16 MiB. The cap bounds what one request can make a helper allocate.
constexpr std::uint32_t kMaxReadFrameSize = 0x1000000;
// Bodies a writer emits: up to the largest 32-bit length; a longer body is not written at all.
constexpr std::uint64_t kMaxWriteFrameSize = 0xFFFFFFFFull;

// Fills `size` bytes at `data` from a source. Returns the count delivered (less than asked
// only at end of input or on error; the reader then treats the frame as absent).
using ByteSource = std::function<std::size_t(void *data, std::size_t size)>;

// Reads a 4-byte header and returns the body length when it lies in 1..kMaxReadFrameSize.
std::optional<std::uint32_t> readFrameHeader(int fd);
std::optional<std::uint32_t> readFrameHeader(const ByteSource &source);

// One whole frame: the body, or nothing for end of input, a bad length or a short read.
// The length is checked before any memory is allocated for the body.
std::optional<std::string> readFrame();                 // descriptor 0
std::optional<std::string> readFrameFromFd(int fd);
std::optional<std::string> readFrame(const ByteSource &source);

// One frame whose body may hold 1..maxLength bytes, and what was wrong when there is none.
enum class FrameReadStatus {
    Ok,           // `body` holds the frame's body
    EndOfInput,   // the input ended before a whole header
    Empty,        // the header announced no body
    TooLong,      // the header announced more than maxLength (nothing after it was read)
    Truncated,    // the input ended inside the body
};
struct FrameRead {
    FrameReadStatus status = FrameReadStatus::EndOfInput;
    std::uint32_t announcedLength = 0;   // the header's length, once a whole header came
    std::string body;
};
FrameRead readFrameWithLimit(const ByteSource &source, std::uint32_t maxLength);
FrameRead readFrameWithLimitFromFd(int fd, std::uint32_t maxLength);

// Reads frames from an in-memory byte string, as the helpers would read them from a pipe.
class FrameBufferReader {
public:
    explicit FrameBufferReader(std::string_view bytes) : m_bytes(bytes) {}
    std::optional<std::string> next();
    std::size_t consumed() const { return m_offset; }

private:
    std::string_view m_bytes;
    std::size_t m_offset = 0;
};

// The 4-byte little-endian header for a body of `size` bytes.
void encodeFrameHeader(std::uint32_t size, unsigned char header[4]);
// Header plus body in one string (tests and in-memory use). Empty for an oversized body.
std::string encodeFrame(std::string_view body);

// Writes one frame. False when the body is longer than kMaxWriteFrameSize, or `maxLength` when
// given (nothing is written), or the descriptor refused the bytes; callers are free to ignore
// the result.
bool writeFrame(std::string_view body);                 // descriptor 1
bool writeFrameToFd(int fd, std::string_view body, std::uint64_t maxLength = kMaxWriteFrameSize);
// Stream variant: fwrite of header and body, then fflush.
bool writeFrameToFile(std::FILE *out, std::string_view body);

}  // namespace orvane::ipc
