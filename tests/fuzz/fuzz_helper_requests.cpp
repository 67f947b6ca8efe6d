// libFuzzer target over the requests the console helpers answer: the CNG host's request
// dispatch (with a key store whose one certificate is the input itself, so the listing also
// reads fuzzed DER), the certificate DER reader on its own, and the PIN prompt's request
// scanner as its native dialog uses it.
#include "certificatedetails.h"
#include "envelope.h"
#include "keystore.h"
#include "nativepromptrequest.h"
#include "stdioloop.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

using orvane::cnghost::KeyStore;
using orvane::cnghost::SignRequest;
using orvane::cnghost::SignResult;
using orvane::cnghost::StoreListing;

class InputKeyStore : public KeyStore {
public:
    explicit InputKeyStore(orvane::pkcs11::Bytes der) : m_der(std::move(der)) {}

    StoreListing certificatesWithKeys() override
    {
        StoreListing listing;
        listing.opened = true;
        listing.certificates.push_back({m_der, "Fuzz provider", "fuzz/key", orvane::cnghost::kModernKeySpec});
        return listing;
    }
    SignResult signDigest(const SignRequest &request) override
    {
        SignResult result;
        result.ok = true;
        result.certificateThumbprintHex = request.certificateThumbprintHex;
        result.hashFunction = request.hashFunction;
        result.keyAlgorithm = "RSA";
        result.signature = request.digest;
        return result;
    }

private:
    orvane::pkcs11::Bytes m_der;
};

bool plainText(const std::string &text)
{
    for (const unsigned char c : text) {
        if (c < 0x20 || c == '\\' || c == '"' || c >= 0x7f)
            return false;
    }
    return true;
}

void checkDispatch(std::string_view body, const orvane::pkcs11::Bytes &der)
{
    InputKeyStore store(der);
    const std::string answer = orvane::cnghost::answerRequest(store, body);
    const orvane::ipc::IpcEnvelope reply = orvane::ipc::readEnvelope(answer);
    require(reply.valid && (reply.kind == "response" || reply.kind == "error"));
    // The reply names the request it answers. (An id with control characters or escapes is
    // written escaped, which the envelope scanner, by its own rules, reads back differently.)
    const orvane::ipc::IpcEnvelope request = orvane::ipc::readEnvelope(body);
    if (request.valid && plainText(request.id))
        require(reply.correlationId == request.id);
}

void checkCertificate(const orvane::pkcs11::Bytes &der)
{
    const std::optional<orvane::pkcs11::CertificateDetails> details = orvane::pkcs11::CertificateDetails::fromDer(der);
    if (!details)
        return;
    const std::string validTo = details->validToDate();
    require(validTo.empty() || validTo.size() >= 10);
    require(!details->keyAlgorithm.empty());
}

void checkPromptScanner(std::string_view request)
{
    using namespace orvane::pinprompt;
    const NativePromptRequest parsed = NativePromptRequest::fromRequestText(request);
    require(!parsed.showsHighRiskBox() || parsed.highRiskAllowed);
    for (const char *key : {"payload", "purpose", "origin", "displayName", "verificationCode", "highRiskWarning"})
        require(scanPromptText(request, key).isEmpty() || request.find(key) != std::string_view::npos);
    require(!scanPromptBool(request, "highRiskAllowed") || request.find("true") != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const orvane::pkcs11::Bytes der(data, data + size);
    checkDispatch(bytes, der);
    checkCertificate(der);
    checkPromptScanner(bytes);
    return 0;
}
