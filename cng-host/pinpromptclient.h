#pragma once
// Asks the user for a token's PIN through the PIN prompt helper, the part a Windows key
// provider plays with its own dialog. The helper is `orvane-sign-pin-prompt` beside this
// program, or the program named by ORVANE_CNG_PIN_PROMPT; it is started with --stdio, gets one
// request frame and answers with a result event followed by the PIN in a frame of its own,
// or with a cancel event.

#include "lockedsecretbuffer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvane::cnghost {

// What the prompt shows about the key it asks for.
struct PinPromptDetails {
    std::string tokenLabel;
    std::string tokenModel;
    std::string tokenSerial;
    std::string providerLabel;
    std::string certificateLabel;
    std::string issuer;
    std::string validTo;
};

class PinPromptClient {
public:
    static constexpr const char *kProgramVariable = "ORVANE_CNG_PIN_PROMPT";
    static constexpr const char *kProgramName = "orvane-sign-pin-prompt";
    // No token takes a longer PIN; a longer secret frame is not a PIN.
    static constexpr std::uint32_t kMaxPinLength = 4096;

    // The prompt program: the variable when set and non-empty, else the helper beside this
    // executable.
    static std::string promptProgram();

    // The request envelope's JSON text.
    static std::string requestEnvelope(const PinPromptDetails &details);

    // Runs the prompt and returns the PIN in locked memory, or nothing when the user cancelled,
    // the prompt could not run, or its answer was not a PIN.
    std::unique_ptr<orvane::ipc::LockedSecretBuffer> askForPin(const PinPromptDetails &details);
};

}  // namespace orvane::cnghost
