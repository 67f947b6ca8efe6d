#pragma once
// The three events of the PIN prompt and the secret frame that follows a PIN, written on the
// event descriptor. Both front ends use these; the native dialog's events carry
// "backend":"win32" because callers may read it.

#include "envelope.h"

#include <QByteArray>

#include <cstddef>
#include <string>

namespace orvane::pinprompt {

enum class EventStyle {
    Native,   // the native dialog: payloads end with "backend":"win32"
    Qml,      // the QML window: the same payloads without the backend member
};

std::string pinResultPayload(std::size_t pinLength, bool highRiskRequested, EventStyle style);
std::string cancelPayload(EventStyle style);

orvane::ipc::IpcEnvelope pinResultEvent(std::size_t pinLength, bool highRiskRequested, EventStyle style);
orvane::ipc::IpcEnvelope cancelEvent(EventStyle style);
orvane::ipc::IpcEnvelope verificationConfirmEvent();

// Moves the PIN into a locked secret buffer, zeroes `pinUtf8`, writes the result event and the
// secret frame, then clears and releases the buffer. An empty PIN is answered with the cancel
// event instead: a zero-length secret frame would read as no frame at all.
bool writePinResult(int fd, QByteArray &pinUtf8, bool highRiskRequested, EventStyle style);
bool writeCancel(int fd, EventStyle style);
bool writeVerificationConfirm(int fd);

}  // namespace orvane::pinprompt
