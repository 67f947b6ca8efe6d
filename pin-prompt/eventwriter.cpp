/*
 * Writes the prompt's answers on the event descriptor. Cancel and confirm each go out as one
 * enveloped frame. A PIN goes out as a result event followed by its secret, both through
 * writeEventWithSecretToFd.
 */
#include "eventwriter.h"

#include "frame.h"
#include "lockedsecretbuffer.h"

#include <cstdio>

namespace orvane::pinprompt {

bool writePinResult(int fd, QByteArray &pinUtf8, bool highRiskRequested, EventStyle style)
{
    if (pinUtf8.isEmpty())
        return writeCancel(fd, style);

    // When locking fails, a warning is printed and the PIN is still sent.
    orvane::ipc::LockedSecretBuffer secret(std::size_t(pinUtf8.size()));
    if (!secret.isLocked())
        std::fprintf(stderr, "orvane-sign-pin-prompt: warning: the PIN memory could not be locked "
                             "(RLIMIT_MEMLOCK); it may be paged out\n");
    secret.assign(pinUtf8.constData(), std::size_t(pinUtf8.size()));
    // The caller's copy is wiped and emptied before the write, so it is gone whether or not the
    // write succeeds.
    orvane::ipc::wipeMemory(pinUtf8.data(), std::size_t(pinUtf8.size()));
    pinUtf8.clear();

    const bool written = orvane::ipc::writeEventWithSecretToFd(
        fd, orvane::ipc::pinResultEvent(secret.size(), highRiskRequested, style), secret.view());
    secret.clear();
    return written;
}

// Cancel and confirm are followed by nothing, so they go out as a single frame.
bool writeCancel(int fd, EventStyle style)
{
    return orvane::ipc::writeFrameToFd(fd, orvane::ipc::writeEnvelope(orvane::ipc::cancelEvent(style)));
}

bool writeVerificationConfirm(int fd)
{
    return orvane::ipc::writeFrameToFd(fd, orvane::ipc::writeEnvelope(orvane::ipc::verificationConfirmEvent()));
}

}  // namespace orvane::pinprompt
