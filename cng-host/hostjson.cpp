/*
 * Writes the host's JSON texts by appending to a string: string members go through
 * appendJsonStringMember, while numbers, booleans and punctuation are written directly. The first
 * member after an opening brace passes false, because no comma precedes it there. Also holds the
 * hex encoding and decoding used for DER, digests and signatures, and the text form of platform
 * error codes.
 */
#include "hostjson.h"

#include "jsontext.h"

#include <cstdio>

namespace orvane::cnghost {

namespace {

using orvane::ipc::appendJsonStringMember;

// Hex digits need no escaping: the member is written as its string.
void appendHexMember(std::string &out, std::string_view name, const Bytes &bytes)
{
    appendJsonStringMember(out, name, lowerHex(bytes));
}

const char *boolText(bool value)
{
    return value ? "true" : "false";
}

void appendRecord(std::string &out, const CertificateRecord &record)
{
    out += '{';
    // First member of the object, so there is no leading comma.
    appendJsonStringMember(out, "thumbprintHex", record.thumbprintHex, false);
    appendJsonStringMember(out, "subject", record.subject);
    appendJsonStringMember(out, "issuer", record.issuer);
    appendJsonStringMember(out, "providerName", record.providerName);
    appendJsonStringMember(out, "containerName", record.containerName);
    appendJsonStringMember(out, "keyAlgorithm", record.keyAlgorithm);
    // Number and boolean are written raw, each with its own leading comma.
    out += ",\"keySpec\":";
    out += std::to_string(record.keySpec);
    out += ",\"smartcardLike\":";
    out += boolText(record.smartcardLike);
    appendHexMember(out, "derHex", record.der);
    out += '}';
}

// Returns -1 for any character that is not a hex digit, which makes decodeHex fail.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string listJson(const ListResult &result)
{
    std::string out = "{\"ok\":";
    out += boolText(result.ok);
    appendJsonStringMember(out, "errorCode", result.errorCode);
    appendJsonStringMember(out, "errorMessage", result.errorMessage);
    out += ",\"certificates\":[";
    // A comma goes before every record but the first; an empty list gives "[]".
    for (std::size_t i = 0; i < result.certificates.size(); ++i) {
        if (i > 0)
            out += ',';
        appendRecord(out, result.certificates[i]);
    }
    out += "]}";
    return out;
}

std::string signResultJson(const SignResult &result)
{
    std::string out = "{\"ok\":";
    out += boolText(result.ok);
    appendJsonStringMember(out, "certificateThumbprintHex", result.certificateThumbprintHex);
    appendJsonStringMember(out, "hashFunction", result.hashFunction);
    appendJsonStringMember(out, "keyAlgorithm", result.keyAlgorithm);
    // An empty signature, as on every failure, gives "".
    appendHexMember(out, "signatureHex", result.signature);
    appendJsonStringMember(out, "errorCode", result.errorCode);
    appendJsonStringMember(out, "errorMessage", result.errorMessage);
    out += '}';
    return out;
}

std::string errorPayloadJson(std::string_view code, std::string_view message)
{
    std::string out = "{";
    appendJsonStringMember(out, "code", code, false);
    appendJsonStringMember(out, "message", message);
    // Every error payload is marked not retryable.
    out += ",\"retryable\":false}";
    return out;
}

std::string lowerHex(const Bytes &bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        // The high nibble comes first: 0xA7 gives 'a' then '7'.
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
    }
    return out;
}

bool decodeHex(std::string_view text, Bytes *out)
{
    // An odd length such as "abc" is rejected before any digit is read.
    if (text.size() % 2 != 0)
        return false;
    // Decoding goes into a local, so *out is left unchanged when a digit is bad.
    Bytes decoded;
    decoded.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        // "7F" gives 7 << 4 | 15 = 0x7F.
        decoded.push_back(static_cast<unsigned char>((high << 4) | low));
    }
    *out = std::move(decoded);
    return true;
}

std::string errorCodeText(unsigned long code)
{
    char text[24];
    // Masking to 32 bits keeps a wide unsigned long to at most eight digits: 0x80 gives "0x80",
    // and the buffer easily fits "0x" plus eight digits.
    std::snprintf(text, sizeof text, "0x%lX", code & 0xFFFFFFFFul);
    return text;
}

}  // namespace orvane::cnghost
