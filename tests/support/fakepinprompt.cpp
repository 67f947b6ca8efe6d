// A stand-in for orvane-sign-pin-prompt in the token tests. It reads the one request frame,
// appends it as one line to the file named by ORVANE_FAKE_PROMPT_REQUEST_LOG (when set), and
// answers as ORVANE_FAKE_PROMPT_ANSWER says: "pin:<text>" sends the result event and the
// secret frame, "pin-keep:<text>" the same with "highRiskRequested":true (the user ticked the
// high-risk option), "cancel" the cancel event, "silent" nothing at all, "crash" nothing and
// then an abort (a prompt that could not show its window). The events are the prompt's own
// (common/ipc/pinpromptevents.h), as its QML window writes them.
// ORVANE_FAKE_PROMPT_DELAY_MS makes it wait that long before answering (a user thinking).
#include "frame.h"
#include "pinpromptevents.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace orvane::ipc;

namespace {

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

void logRequest(const std::string &request)
{
    const std::string path = environment("ORVANE_FAKE_PROMPT_REQUEST_LOG");
    if (path.empty())
        return;
    if (std::FILE *log = std::fopen(path.c_str(), "ab")) {
        std::fwrite(request.data(), 1, request.size(), log);
        std::fputc('\n', log);
        std::fclose(log);
    }
}

}  // namespace

int main()
{
    setBinaryStdio();
    const std::optional<std::string> request = readFrame();
    logRequest(request.value_or(std::string()));

    const std::string delay = environment("ORVANE_FAKE_PROMPT_DELAY_MS");
    if (!delay.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay.c_str())));
    const std::string answer = environment("ORVANE_FAKE_PROMPT_ANSWER");
    const bool keep = answer.rfind("pin-keep:", 0) == 0;
    if (keep || answer.rfind("pin:", 0) == 0) {
        const std::string pin = answer.substr(answer.find(':') + 1);
        writeEventWithSecret(pinResultEvent(pin.size(), keep, PromptEventStyle::Qml), pin);
    } else if (answer == "crash") {
        std::abort();
    } else if (answer == "cancel") {
        writeFrame(writeEnvelope(cancelEvent(PromptEventStyle::Qml)));
    }
    return 0;
}
