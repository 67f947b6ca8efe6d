#pragma once
// Unbuffered reads and gathered writes on a descriptor: the one place the helpers' frames meet
// the system. Nothing is left behind in a stdio buffer, so a secret frame can be read straight
// into caller memory and a frame goes out as header and body in one write.
//
// Threading: plain functions; one reader and one writer per descriptor at a time.
// Failure: false on end of input, a refused write or an error; interrupted calls are retried.
//
// Windows (planned): _setmode(_fileno(stdin/stdout), _O_BINARY) in setBinaryStdio, _read on
// descriptor 0 and WriteFile on the standard output handle.

#include <cstddef>
#include <string_view>

namespace orvane::ipc {

constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;

// The largest single read request, as the C runtime's read takes a signed 32-bit count.
constexpr std::size_t kMaxReadChunk = 0x7FFFFFFF;

// Switches standard input and output to binary mode. Linux has no text mode: nothing to do.
void setBinaryStdio();

// Reads exactly `size` bytes from descriptor `fd`, in chunks of at most kMaxReadChunk, retrying
// interrupted reads. False on end of input or error.
bool readExact(int fd, void *data, std::size_t size);

// Writes every byte of `first`, then of `second`, gathered into as few writes as the descriptor
// takes. False when the descriptor refuses the bytes.
bool writeAll(int fd, std::string_view first, std::string_view second = {});

}  // namespace orvane::ipc
