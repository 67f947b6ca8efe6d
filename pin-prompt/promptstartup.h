#pragma once
// Start-up of orvane-sign-pin-prompt: binary streams, the --stdio switch, the one request
// frame, the choice of front end, and an event channel that nothing else can write to.

#include <string>

namespace orvane::pinprompt {

enum class PromptBackend { Native, Qml };

constexpr char kBackendVariable[] = "ORVANE_PIN_PROMPT_BACKEND";

// True when "--stdio" is among the arguments (the program name is not an argument).
bool hasStdioArgument(int argc, char **argv);

// "win32" or "native" in any letter case selects the native dialog, but only with --stdio;
// anything else, or no variable (nullptr), selects the QML window.
PromptBackend chooseBackend(const char *variable, bool stdio);

// The body of one frame read from `fd`, or an empty request when there is none.
std::string readRequest(int fd);

// Keeps the original standard output for the event frames and points descriptor 1 at
// standard error, so that stray prints of any library can never land between frames.
// Returns the event descriptor (1 if the duplicate could not be made).
int takeEventOutput();

// The program: returns its exit code.
int runPinPrompt(int argc, char **argv);

}  // namespace orvane::pinprompt
