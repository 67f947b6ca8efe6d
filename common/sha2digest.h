#pragma once
// The program's one SHA-2 helper: OpenSSL EVP (SHA-NI where the CPU has it), streaming
// files in 1 MiB reads. Plain C++ so that the helpers without Qt can use it too.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

enum class Sha2Algorithm { Sha256, Sha384, Sha512 };

class Sha2Digest {
public:
    explicit Sha2Digest(Sha2Algorithm algorithm = Sha2Algorithm::Sha256);
    ~Sha2Digest();
    Sha2Digest(const Sha2Digest &) = delete;
    Sha2Digest &operator=(const Sha2Digest &) = delete;

    void update(const void *data, std::size_t size);
    std::vector<unsigned char> finish();   // the raw digest; the object is spent afterwards
    std::string finishHex();               // lower-case hexadecimal

    static std::vector<unsigned char> bytesOf(Sha2Algorithm algorithm, const void *data, std::size_t size);
    static std::string hexOf(Sha2Algorithm algorithm, const void *data, std::size_t size);

    // Hashes a whole file in 1 MiB reads. Returns false when the file cannot be opened or read.
    static bool hexOfFile(Sha2Algorithm algorithm, const std::string &path, std::string *hexOut);
    // The same, giving the raw digest (64 bytes for SHA-512).
    static bool bytesOfFile(Sha2Algorithm algorithm, const std::string &path, std::vector<unsigned char> *digestOut);
    // The same over an open file descriptor, read from offset 0 with positioned reads (the
    // descriptor's own offset is left alone, so another reader of it is not disturbed).
    static bool bytesOfDescriptor(Sha2Algorithm algorithm, int fd, std::vector<unsigned char> *digestOut);

    // Bytes read by hexOfFile in this process: lets tests and benchmarks prove a rescan read nothing.
    static std::uint64_t fileBytesRead();

    static constexpr std::size_t kReadBlockSize = 1024 * 1024;

private:
    void *m_context = nullptr;
};

std::string toLowerHex(const unsigned char *data, std::size_t size);

}  // namespace orvane
