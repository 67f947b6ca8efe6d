#pragma once
// Start-up of orvane-sign-pin-prompt: binary streams, the --stdio switch, the one request
// frame, the choice of front end, and an event channel that nothing else can write to
// (common/ipc/frameoutput.h). With --stdio the prompt lives only as long as its caller: the
// caller keeps standard input open until it has read the answer, and the prompt ends without
// writing anything (exit code kCallerGoneExitCode) when that input hangs up or its parent dies.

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

// The program: returns its exit code.
int runPinPrompt(int argc, char **argv);

}  // namespace orvane::pinprompt
