#pragma once
// The PIN prompt's answers on the wire: the result event (followed by the PIN in a secret frame
// of its own), the cancel event and the remote-verification confirm event. The prompt writes
// them, the PIN prompt client reads them, and the test stand-in for the prompt answers with the
// same ones. The native dialog's payloads carry "backend":"win32" because callers may read it.
//
// Threading: plain functions, safe from any thread. Failure: none beyond std::bad_alloc.

#include "envelope.h"

#include <cstddef>
#include <string>

namespace orvane::ipc {

inline constexpr const char *kPinResultEventId = "pin-prompt-result";
inline constexpr const char *kPinResultEventType = "secret/pin";

enum class PromptEventStyle {
    Native,   // the native dialog: payloads end with "backend":"win32"
    Qml,      // the QML window: the same payloads without the backend member
};

std::string pinResultPayload(std::size_t pinLength, bool highRiskRequested, PromptEventStyle style);
std::string cancelPayload(PromptEventStyle style);

IpcEnvelope pinResultEvent(std::size_t pinLength, bool highRiskRequested, PromptEventStyle style);
IpcEnvelope cancelEvent(PromptEventStyle style);
IpcEnvelope verificationConfirmEvent();

// Whether an event read back is the result event, the one a PIN frame follows.
bool isPinResultEvent(const IpcEnvelope &event);

}  // namespace orvane::ipc
