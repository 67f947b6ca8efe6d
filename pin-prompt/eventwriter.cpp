#include "eventwriter.h"

#include "frame.h"
#include "lockedsecretbuffer.h"

#include <cstdio>

namespace orvane::pinprompt {

namespace {

using orvane::ipc::IpcEnvelope;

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

std::string pinResultPayload(std::size_t pinLength, bool highRiskRequested, EventStyle style)
{
    std::string payload = "{\"pinEncoding\":\"raw-next\",\"pinLength\":";
    payload += std::to_string(pinLength);
    payload += ",\"highRiskRequested\":";
    payload += highRiskRequested ? "true" : "false";
    payload += ",\"pinFrameTag\":\"secret/pin\"";
    if (style == EventStyle::Native)
        payload += kBackendMember;
    payload += '}';
    return payload;
}

std::string cancelPayload(EventStyle style)
{
    std::string payload = "{\"reason\":\"user_cancelled\"";
    if (style == EventStyle::Native)
        payload += kBackendMember;
    payload += '}';
    return payload;
}

IpcEnvelope pinResultEvent(std::size_t pinLength, bool highRiskRequested, EventStyle style)
{
    return promptEvent("pin-prompt-result", "secret/pin", pinResultPayload(pinLength, highRiskRequested, style));
}

IpcEnvelope cancelEvent(EventStyle style)
{
    return promptEvent("pin-prompt-cancel", "secret/cancel", cancelPayload(style));
}

IpcEnvelope verificationConfirmEvent()
{
    return promptEvent("remote-nfc-verification-confirm", "verification/confirm", "{\"confirmed\":true}");
}

bool writePinResult(int fd, QByteArray &pinUtf8, bool highRiskRequested, EventStyle style)
{
    if (pinUtf8.isEmpty())
        return writeCancel(fd, style);

    orvane::ipc::LockedSecretBuffer secret(std::size_t(pinUtf8.size()));
    if (!secret.isLocked())
        std::fprintf(stderr, "orvane-sign-pin-prompt: warning: the PIN memory could not be locked "
                             "(RLIMIT_MEMLOCK); it may be paged out\n");
    secret.assign(pinUtf8.constData(), std::size_t(pinUtf8.size()));
    orvane::ipc::wipeMemory(pinUtf8.data(), std::size_t(pinUtf8.size()));
    pinUtf8.clear();

    const bool written = orvane::ipc::writeEventWithSecretToFd(
        fd, pinResultEvent(secret.size(), highRiskRequested, style), secret.view());
    secret.clear();
    return written;
}

// Cancel and confirm are followed by nothing, so they go out as a single frame.
bool writeCancel(int fd, EventStyle style)
{
    return orvane::ipc::writeFrameToFd(fd, orvane::ipc::writeEnvelope(cancelEvent(style)));
}

bool writeVerificationConfirm(int fd)
{
    return orvane::ipc::writeFrameToFd(fd, orvane::ipc::writeEnvelope(verificationConfirmEvent()));
}

}  // namespace orvane::pinprompt
