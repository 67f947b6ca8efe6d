/*
 * Validates a sign request in a fixed order: thumbprint present, hash name known, digest length
 * matching. It forwards the request to the key store only when all three checks hold, and the
 * first check that fails decides the error code.
 */
#include "digestsigning.h"

namespace orvane::cnghost {

namespace {

// ok keeps its default, so the result reads as a failure.
SignResult failure(const char *code, const char *message)
{
    SignResult result;
    result.errorCode = code;
    result.errorMessage = message;
    return result;
}

}  // namespace

std::size_t digestSizeFor(std::string_view hashFunction)
{
    if (hashFunction == "SHA-256")
        return 32;
    if (hashFunction == "SHA-384")
        return 48;
    if (hashFunction == "SHA-512")
        return 64;
    return 0;
}

SignResult signDigest(KeyStore &store, const SignRequest &request)
{
    if (request.certificateThumbprintHex.empty())
        return failure("cng.certificate_thumbprint_missing", "certificateThumbprintHex is required");
    const std::size_t digestSize = digestSizeFor(request.hashFunction);
    if (digestSize == 0)
        return failure("cng.unsupported_hash", "hashFunction must be SHA-256, SHA-384, or SHA-512");
    // For example, "SHA-384" with a 32-byte digest fails here, since 48 bytes are expected.
    if (request.digest.size() != digestSize)
        return failure("cng.digest_length_mismatch", "Digest length does not match hashFunction");
    return store.signDigest(request);
}

}  // namespace orvane::cnghost
