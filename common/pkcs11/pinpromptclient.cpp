#include "pinpromptclient.h"

#include "envelope.h"
#include "executablepath.h"
#include "frame.h"
#include "pinpromptevents.h"
#include "pipedchild.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace orvane::pkcs11 {

namespace {

using orvane::ipc::appendJsonStringMember;
using orvane::ipc::IpcEnvelope;
using orvane::ipc::LockedSecretBuffer;

std::string executableDirectory()
{
    const std::string full = orvane::process::executablePath();
    const std::size_t slash = full.rfind('/');
    return slash == std::string::npos ? std::string() : full.substr(0, slash);
}

// The running program's file name, for diagnostics on standard error.
std::string executableName()
{
    const std::string full = orvane::process::executablePath();
    return full.substr(full.rfind('/') + 1);
}

std::string serialSuffix(const std::string &serial)
{
    return serial.size() > 4 ? serial.substr(serial.size() - 4) : serial;
}

// How a prompt that wrote no answer ended: empty when it ended normally (a cancel of its own
// kind), else what went wrong.
std::string abnormalEnd(const orvane::process::ChildEnd &end)
{
    using Kind = orvane::process::ChildEnd::Kind;
    switch (end.kind) {
    case Kind::Unknown:
        return "it could not be waited for";
    case Kind::Signalled:
        return "it was ended by signal " + std::to_string(end.number)
            + (end.signalName.empty() ? std::string() : " (" + end.signalName + ')') + " without an answer";
    case Kind::Exited:
        break;
    }
    if (end.number != 0)
        return "it exited with code " + std::to_string(end.number) + " without an answer";
    return {};
}

PinAnswer unavailable(std::string failure)
{
    PinAnswer answer;
    answer.outcome = PinAnswer::Outcome::Unavailable;
    answer.failure = std::move(failure);
    return answer;
}

}  // namespace

PinPromptClient::PinPromptClient(std::string requester, std::string programVariable)
    : m_requester(std::move(requester)), m_programVariable(std::move(programVariable))
{
}

std::string PinPromptClient::promptProgram() const
{
    const char *named = m_programVariable.empty() ? nullptr : std::getenv(m_programVariable.c_str());
    if (named != nullptr && *named != '\0')
        return named;
    const std::string directory = executableDirectory();
    return directory.empty() ? std::string() : directory + '/' + kProgramName;
}

std::string PinPromptClient::requestEnvelope(const PinPromptDetails &details) const
{
    std::string payload = "{";
    appendJsonStringMember(payload, "purpose", details.purpose, false);
    if (!details.origin.empty())
        appendJsonStringMember(payload, "origin", details.origin);
    if (details.highRiskAllowed)
        payload += ",\"highRiskAllowed\":true";
    if (!details.highRiskWarning.empty())
        appendJsonStringMember(payload, "highRiskWarning", details.highRiskWarning);
    if (details.fewTriesLeft)
        payload += ",\"fewTriesLeft\":true";
    appendJsonStringMember(payload, "displayName", details.tokenLabel);
    appendJsonStringMember(payload, "certificateLabel", details.certificateLabel);
    appendJsonStringMember(payload, "issuer", details.issuer);
    appendJsonStringMember(payload, "validTo", details.validTo);
    appendJsonStringMember(payload, "providerLabel", details.providerLabel);
    appendJsonStringMember(payload, "tokenLabel", details.tokenLabel);
    appendJsonStringMember(payload, "tokenModel", details.tokenModel);
    appendJsonStringMember(payload, "tokenSerialSuffix", serialSuffix(details.tokenSerial));
    payload += '}';

    IpcEnvelope envelope;
    envelope.id = m_requester + "-pin-request";
    envelope.type = "secret/pin-request";
    envelope.source = m_requester;
    envelope.payload = std::move(payload);
    return writeEnvelope(envelope);
}

PinAnswer PinPromptClient::askForPin(const PinPromptDetails &details) const
{
    const std::string program = promptProgram();
    if (program.empty())
        return unavailable("no PIN prompt program was found beside " + executableName());
    // The prompt gets its two pipes and standard error, none of the token modules' descriptors;
    // its caller's end (a signal, its own caller gone) ends the prompt with it.
    orvane::process::PipedChild prompt;
    if (const int error = prompt.start(program, {"--stdio"}); error != 0) {
        std::fprintf(stderr, "%s: PIN prompt %s could not be started\n", executableName().c_str(), program.c_str());
        return unavailable(program + ": " + std::strerror(error));
    }
    // Its standard input stays open until the answer is in: the prompt takes its hang-up (this
    // process ending, however it ends) as the sign that nobody waits for a PIN any more.
    const bool sent = orvane::ipc::writeFrameToFd(prompt.input(), requestEnvelope(details));

    const std::optional<std::string> eventBody = sent ? orvane::ipc::readFrameFromFd(prompt.output()) : std::nullopt;
    if (!eventBody) {
        // No answer at all: a prompt that failed (it could not show its window, it crashed) is
        // not a user who cancelled.
        prompt.closePipes();
        const std::string failure = abnormalEnd(prompt.finish());
        return failure.empty() ? PinAnswer() : unavailable(program + ": " + failure);
    }
    PinAnswer answer;
    const IpcEnvelope event = orvane::ipc::readEnvelope(*eventBody);
    if (!orvane::ipc::isPinResultEvent(event))
        return answer;

    // The PIN goes from the pipe straight into locked memory.
    const std::optional<std::uint32_t> length = orvane::ipc::readFrameHeader(prompt.output());
    if (!length || *length > kMaxPinLength)
        return answer;
    auto pin = std::make_unique<LockedSecretBuffer>(*length);
    if (!orvane::ipc::readExact(prompt.output(), pin->data(), *length))
        return answer;
    pin->setSize(*length);
    answer.outcome = PinAnswer::Outcome::Pin;
    answer.pin = std::move(pin);
    // The result event's "highRiskRequested", read as the prompt reads its own bool keys.
    answer.highRiskRequested = orvane::ipc::scanJsonBool(event.payload, "highRiskRequested");
    return answer;
}

}  // namespace orvane::pkcs11
