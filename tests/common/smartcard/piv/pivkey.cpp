/*
 * Loads a private key from a DER file with OpenSSL and does the one private-key operation GENERAL
 * AUTHENTICATE asks of it. load reads the file, lets d2i_AutoPrivateKey parse it and wraps the
 * resulting EVP_PKEY in a PivKey, which owns it from then on and frees it in its destructor. The
 * algorithm byte is fixed at load time, and authenticate uses it to choose between the raw RSA
 * operation and ECDSA. Wrong input sizes and OpenSSL failures come back as nullopt, never as an
 * exception.
 */
#include "pivkey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>

namespace pivcard {

namespace {

// 2048 bits make a 256-byte modulus, so every block for the raw RSA operation must be exactly this
// long.
constexpr std::size_t kRsaBlock = 256;
// A SHA-256 digest is 32 bytes, the only hash size ecdsaSign takes.
constexpr std::size_t kP256Hash = 32;

// Reads the whole file in binary mode; nullopt only when it cannot be opened.
std::optional<Bytes> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Asks OpenSSL for the key's curve name and compares it with "prime256v1", OpenSSL's name for
// P-256; a failed query counts as not P-256.
bool isP256(EVP_PKEY *key)
{
    char group[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1
        && std::string(group) == "prime256v1";
}

}  // namespace

std::unique_ptr<PivKey> PivKey::load(const std::string &path, std::string *error)
{
    const std::optional<Bytes> der = readFile(path);
    if (!der) {
        *error = "cannot read " + path;
        return nullptr;
    }
    const unsigned char *cursor = der->data();
    // d2i_AutoPrivateKey works out the key type from the DER itself and moves cursor past what it
    // parsed.
    EVP_PKEY *key = d2i_AutoPrivateKey(nullptr, &cursor, long(der->size()));
    if (key == nullptr) {
        *error = path + " is not a DER private key";
        return nullptr;
    }
    // RSA keys of any other size fall through to the refusal below.
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) == 2048)
        return std::unique_ptr<PivKey>(new PivKey(key, kRsa2048));
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC && isP256(key))
        return std::unique_ptr<PivKey>(new PivKey(key, kEccP256));
    // No PivKey took ownership here, so the key is freed before the error is returned.
    EVP_PKEY_free(key);
    *error = path + " holds neither an RSA 2048 nor a P-256 key";
    return nullptr;
}

PivKey::~PivKey() { EVP_PKEY_free(m_key); }

std::optional<Bytes> PivKey::authenticate(const Bytes &challenge) const
{
    // load builds only the two algorithms, so anything not RSA 2048 is P-256.
    return m_algorithm == kRsa2048 ? rsaPrivateOperation(challenge) : ecdsaSign(challenge);
}

// The raw private operation: the caller has padded the block already.
std::optional<Bytes> PivKey::rsaPrivateOperation(const Bytes &block) const
{
    if (block.size() != kRsaBlock)
        return std::nullopt;
    BIGNUM *modulus = nullptr;
    BIGNUM *input = BN_bin2bn(block.data(), int(block.size()), nullptr);
    // The block, read as a big-endian number, must be below the modulus; a block of 256 0xff
    // bytes, for example, is above every 2048-bit modulus and is refused before OpenSSL sees it.
    const bool below = EVP_PKEY_get_bn_param(m_key, OSSL_PKEY_PARAM_RSA_N, &modulus) == 1 && input != nullptr
        && BN_cmp(input, modulus) < 0;
    BN_free(modulus);
    BN_free(input);
    if (!below)
        return std::nullopt;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(m_key, nullptr);
    Bytes out(kRsaBlock);
    std::size_t size = out.size();
    // With RSA_NO_PADDING the decrypt call is the bare private exponentiation, with no padding
    // added or removed.
    const bool done = context != nullptr && EVP_PKEY_decrypt_init(context) == 1
        && EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1
        && EVP_PKEY_decrypt(context, out.data(), &size, block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(context);
    if (!done)
        return std::nullopt;
    out.resize(size);
    return out;
}

std::optional<Bytes> PivKey::ecdsaSign(const Bytes &hash) const
{
    if (hash.size() != kP256Hash)
        return std::nullopt;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(m_key, nullptr);
    // A P-256 ECDSA-Sig-Value in DER is at most 72 bytes (two INTEGERs of up to 33 bytes plus
    // headers), so 80 leaves room.
    Bytes signature(80);
    std::size_t size = signature.size();
    // The bytes are signed as a ready hash; nothing is hashed here.
    const bool done = context != nullptr && EVP_PKEY_sign_init(context) == 1
        && EVP_PKEY_sign(context, signature.data(), &size, hash.data(), hash.size()) == 1;
    EVP_PKEY_CTX_free(context);
    if (!done)
        return std::nullopt;
    // The DER length varies from signature to signature, so the buffer is cut to what OpenSSL
    // wrote.
    signature.resize(size);
    return signature;
}

}  // namespace pivcard
