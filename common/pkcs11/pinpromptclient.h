#pragma once
// Asks the user for a token's PIN through the PIN prompt helper, the part a Windows key
// provider plays with its own dialog. The helper is `orvane-sign-pin-prompt` beside the
// running program, or the program named by the caller's environment variable; it is started
// with --stdio, gets one request frame and answers with a result event followed by the PIN in
// a frame of its own, or with a cancel event. Its standard input stays open until the answer
// has been read, so the prompt ends by itself when this process ends, however it ends; while it
// runs it is on the program's list of children (common/process/childlifetime.h), so a program
// told to end can end the prompt first.

#include "lockedsecretbuffer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvane::pkcs11 {

// What the prompt shows about the key it asks for.
struct PinPromptDetails {
    std::string purpose = "signing";   // "signing" or "authentication"
    std::string origin;                // written only when non-empty
    bool highRiskAllowed = false;      // written only when true
    std::string highRiskWarning;       // the check box's label; written only when non-empty
    bool fewTriesLeft = false;         // the token counts failed PIN entries; written only when true
    std::string tokenLabel;
    std::string tokenModel;
    std::string tokenSerial;
    std::string providerLabel;
    std::string certificateLabel;
    std::string issuer;
    std::string validTo;
};

// The prompt's answer: the PIN in locked memory (null when the user cancelled, the prompt could
// not run, or its answer was not a PIN), and whether the user asked to keep it.
struct PinAnswer {
    enum class Outcome {
        Pin,           // `pin` holds the PIN
        Cancelled,     // the user cancelled, or the prompt ended normally without a PIN
        Unavailable,   // no prompt program, it could not be started, or it failed without answering
    };
    Outcome outcome = Outcome::Cancelled;
    std::unique_ptr<orvane::ipc::LockedSecretBuffer> pin;
    bool highRiskRequested = false;
    std::string failure;   // what went wrong, for Unavailable
};

class PinPromptClient {
public:
    static constexpr const char *kProgramName = "orvane-sign-pin-prompt";
    // No token takes a longer PIN; a longer secret frame is not a PIN.
    static constexpr std::uint32_t kMaxPinLength = 4096;

    // `requester` names the caller in the request envelope (its `source`, and `id` as
    // "<requester>-pin-request"); `programVariable` names the environment variable that may
    // point at another prompt program.
    PinPromptClient(std::string requester, std::string programVariable);

    // The prompt program: the variable when set and non-empty, else the helper beside this
    // executable.
    std::string promptProgram() const;

    // The request envelope's JSON text.
    std::string requestEnvelope(const PinPromptDetails &details) const;

    // Runs the prompt and returns its answer. Blocks until the prompt has answered and ended.
    PinAnswer askForPin(const PinPromptDetails &details) const;

private:
    std::string m_requester;
    std::string m_programVariable;
};

}  // namespace orvane::pkcs11
