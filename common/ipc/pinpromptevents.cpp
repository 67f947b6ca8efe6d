/*
 * Builds the PIN prompt's event envelopes with hand-written JSON payloads. promptEvent fills the
 * fields every prompt event shares: kind event and source prompt. The payload builders add the
 * backend member only for the Native style. isPinResultEvent matches an envelope read back against
 * the same id and type constants the result event is written with.
 */
#include "pinpromptevents.h"

#include <utility>

namespace orvane::ipc {

namespace {

constexpr char kBackendMember[] = ",\"backend\":\"win32\"";

IpcEnvelope promptEvent(const char *id, const char *type, std::string payload)
{
    IpcEnvelope event;
    event.kind = "event";
    event.id = id;
    event.type = type;
    event.source = "prompt";
    event.payload = std::move(payload);
    return event;
}

}  // namespace

std::string pinResultPayload(std::size_t pinLength, bool highRiskRequested, PromptEventStyle style)
{
    // Only the PIN's length is in this payload; the PIN itself travels in a frame of its own.
    std::string payload = "{\"pinEncoding\":\"raw-next\",\"pinLength\":";
    // For example, a 6-byte PIN, no high-risk request and the Qml style give
    // {"pinEncoding":"raw-next","pinLength":6,"highRiskRequested":false,"pinFrameTag":"secret/pin"}.
    payload += std::to_string(pinLength);
    payload += ",\"highRiskRequested\":";
    payload += highRiskRequested ? "true" : "false";
    payload += ",\"pinFrameTag\":\"secret/pin\"";
    if (style == PromptEventStyle::Native)
        payload += kBackendMember;
    payload += '}';
    return payload;
}

std::string cancelPayload(PromptEventStyle style)
{
    std::string payload = "{\"reason\":\"user_cancelled\"";
    if (style == PromptEventStyle::Native)
        payload += kBackendMember;
    payload += '}';
    return payload;
}

IpcEnvelope pinResultEvent(std::size_t pinLength, bool highRiskRequested, PromptEventStyle style)
{
    return promptEvent(kPinResultEventId, kPinResultEventType, pinResultPayload(pinLength, highRiskRequested, style));
}

IpcEnvelope cancelEvent(PromptEventStyle style)
{
    return promptEvent("pin-prompt-cancel", "secret/cancel", cancelPayload(style));
}

IpcEnvelope verificationConfirmEvent()
{
    return promptEvent("remote-nfc-verification-confirm", "verification/confirm", "{\"confirmed\":true}");
}

bool isPinResultEvent(const IpcEnvelope &event)
{
    // An envelope matches only if it was read as valid and carries exactly this id and type.
    return event.valid && event.id == kPinResultEventId && event.type == kPinResultEventType;
}

}  // namespace orvane::ipc
