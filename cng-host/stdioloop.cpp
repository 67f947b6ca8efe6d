/*
 * Answers each framed request envelope with exactly one envelope: a list response, a sign
 * response, or an error. A response echoes the request's type and correlates to its id, while an
 * error envelope carries a fixed id and an error payload. Requests are answered one at a time in
 * arrival order until no frame can be read.
 */
#include "stdioloop.h"

#include "certificatelisting.h"
#include "digestsigning.h"
#include "envelope.h"
#include "frame.h"
#include "hostjson.h"

#include <ctime>
#include <optional>

namespace orvane::cnghost {

namespace {

using orvane::ipc::IpcEnvelope;
using orvane::ipc::ScannedString;
using orvane::ipc::scanJsonString;

// correlationId is empty when the request could not be parsed.
std::string errorEnvelope(const std::string &correlationId, std::string_view code, std::string_view message)
{
    IpcEnvelope envelope;
    envelope.kind = "error";
    envelope.id = "cng-host-error";
    envelope.correlationId = correlationId;
    envelope.type = "error";
    envelope.source = "cng-host";
    envelope.payload = errorPayloadJson(code, message);
    return writeEnvelope(envelope);
}

std::string responseEnvelope(const IpcEnvelope &request, std::string payload)
{
    IpcEnvelope envelope;
    envelope.kind = "response";
    envelope.id = "cng-host-response";
    envelope.correlationId = request.id;
    envelope.type = request.type;
    envelope.source = "cng-host";
    envelope.payload = std::move(payload);
    return writeEnvelope(envelope);
}

std::string answerSign(KeyStore &store, const IpcEnvelope &request)
{
    const std::string &payload = request.payload;
    const ScannedString thumbprint = scanJsonString(payload, "certificateThumbprintHex");
    const ScannedString hashFunction = scanJsonString(payload, "hashFunction");
    const ScannedString dataHex = scanJsonString(payload, "dataHex");
    const ScannedString digestHex = scanJsonString(payload, "digestHex");
    // Only the presence of some input is checked here; the thumbprint, hash name and length are
    // left to signDigest.
    if (!dataHex.present && !digestHex.present)
        return errorEnvelope(request.id, "cng.signing_input_missing", "cng.sign requires dataHex or digestHex");

    SignRequest signRequest;
    signRequest.certificateThumbprintHex = thumbprint.value;
    // An absent hashFunction leaves the field as SignRequest initialises it, and signDigest judges
    // it.
    if (hashFunction.present)
        signRequest.hashFunction = hashFunction.value;
    // dataHex wins when both are present, and its bytes are used as the digest without any
    // hashing.
    const std::string &hex = dataHex.present ? dataHex.value : digestHex.value;
    // An empty hex string decodes to no bytes, which then fails the length check.
    if (!decodeHex(hex, &signRequest.digest))
        return errorEnvelope(request.id, "cng.invalid_data_hex", "dataHex/digestHex must be even-length hexadecimal");
    // Signing failures arrive as a response with ok false, not as an error envelope.
    return responseEnvelope(request, signResultJson(signDigest(store, signRequest)));
}

}  // namespace

std::string answerRequest(KeyStore &store, std::string_view body)
{
    const IpcEnvelope request = orvane::ipc::readEnvelope(body);
    if (!request.valid)
        return errorEnvelope(std::string(), "ipc.parse_failed", "Malformed IPC envelope");
    if (request.type == "cng.list-certificates")
        return responseEnvelope(request, listJson(listCertificates(store, std::time(nullptr))));
    if (request.type == "cng.sign")
        return answerSign(store, request);
    return errorEnvelope(request.id, "cng.unsupported_command", "Unsupported CNG host command");
}

void runStdioLoop(KeyStore &store, int inFd, int outFd)
{
    // Stops at the first read that yields no frame.
    while (const std::optional<std::string> body = orvane::ipc::readFrameFromFd(inFd))
        orvane::ipc::writeFrameToFd(outFd, answerRequest(store, *body));
}

}  // namespace orvane::cnghost
