/*
 * Wraps an OpenSSL EVP context for SHA-256, SHA-384 or SHA-512. A Sha2Digest is fed with update()
 * and closed once with finish() or finishHex(), and the static helpers build one per call. The
 * file helpers open a path and pass the descriptor to bytesOfDescriptor(). It reads the descriptor
 * in kReadBlockSize chunks and adds each chunk's size to a process-wide byte counter.
 */
#include "sha2digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace orvane {
namespace {

// Relaxed atomic: several reading threads may add to it at once, and it orders no other memory.
std::atomic<std::uint64_t> g_fileBytesRead{0};

const EVP_MD *mdFor(Sha2Algorithm algorithm)
{
    switch (algorithm) {
    case Sha2Algorithm::Sha256: return EVP_sha256();
    case Sha2Algorithm::Sha384: return EVP_sha384();
    case Sha2Algorithm::Sha512: return EVP_sha512();
    }
    // Reached only for a value outside the three enumerators, which then gets SHA-256.
    return EVP_sha256();
}

}  // namespace

std::string toLowerHex(const unsigned char *data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first: byte 0xA7 gives 'a' (0xA7 >> 4 = 10) and then '7'.
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return out;
}

Sha2Digest::Sha2Digest(Sha2Algorithm algorithm)
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // The context is freed here because a constructor that throws never runs the destructor.
    if (!context || EVP_DigestInit_ex(context, mdFor(algorithm), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        throw std::runtime_error("SHA-2 digest could not be initialised");
    }
    m_context = context;
}

Sha2Digest::~Sha2Digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(m_context)); }

void Sha2Digest::update(const void *data, std::size_t size)
{
    // A zero size never reaches OpenSSL, so an empty input adds nothing.
    if (size > 0)
        EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(m_context), data, size);
}

std::vector<unsigned char> Sha2Digest::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(m_context), digest, &length);
    return std::vector<unsigned char>(digest, digest + length);
}

std::string Sha2Digest::finishHex()
{
    const std::vector<unsigned char> digest = finish();
    return toLowerHex(digest.data(), digest.size());
}

std::vector<unsigned char> Sha2Digest::bytesOf(Sha2Algorithm algorithm, const void *data, std::size_t size)
{
    Sha2Digest digest(algorithm);
    digest.update(data, size);
    return digest.finish();
}

std::string Sha2Digest::hexOf(Sha2Algorithm algorithm, const void *data, std::size_t size)
{
    Sha2Digest digest(algorithm);
    digest.update(data, size);
    return digest.finishHex();
}

bool Sha2Digest::hexOfFile(Sha2Algorithm algorithm, const std::string &path, std::string *hexOut)
{
    std::vector<unsigned char> digest;
    if (!bytesOfFile(algorithm, path, &digest))
        return false;
    if (hexOut)
        *hexOut = toLowerHex(digest.data(), digest.size());
    return true;
}

bool Sha2Digest::bytesOfFile(Sha2Algorithm algorithm, const std::string &path, std::vector<unsigned char> *digestOut)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = bytesOfDescriptor(algorithm, fd, digestOut);
    ::close(fd);
    return ok;
}

bool Sha2Digest::bytesOfDescriptor(Sha2Algorithm algorithm, int fd, std::vector<unsigned char> *digestOut)
{
    Sha2Digest digest(algorithm);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadBlockSize]);
    off_t offset = 0;
    for (;;) {
        // Positioned reads leave the descriptor's own offset alone. EINTR retries the same offset,
        // and any other error returns false with digestOut untouched.
        const ssize_t n = ::pread(fd, buffer.get(), kReadBlockSize, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Zero bytes means end of file, so an empty file gives the digest of no data.
        if (n == 0)
            break;
        offset += n;
        g_fileBytesRead.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        digest.update(buffer.get(), static_cast<std::size_t>(n));
    }
    if (digestOut)
        *digestOut = digest.finish();
    return true;
}

std::uint64_t Sha2Digest::fileBytesRead() { return g_fileBytesRead.load(std::memory_order_relaxed); }

}  // namespace orvane
