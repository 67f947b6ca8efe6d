#pragma once
// The three events of the PIN prompt (common/ipc/pinpromptevents.h) and the secret frame that
// follows a PIN, written on the event descriptor. Both front ends use these.
//
// Threading: any thread; one writer per descriptor. Failure: the writers return false when the
// descriptor refuses the bytes.

#include "pinpromptevents.h"

#include <QByteArray>

namespace orvane::pinprompt {

using EventStyle = orvane::ipc::PromptEventStyle;

// Moves the PIN into a locked secret buffer, zeroes `pinUtf8`, writes the result event and the
// secret frame, then clears and releases the buffer. An empty PIN is answered with the cancel
// event instead: a zero-length secret frame would read as no frame at all.
bool writePinResult(int fd, QByteArray &pinUtf8, bool highRiskRequested, EventStyle style);
bool writeCancel(int fd, EventStyle style);
bool writeVerificationConfirm(int fd);

}  // namespace orvane::pinprompt
