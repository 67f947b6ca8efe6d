// A stand-in for orvane-sign-pin-prompt in the token tests. It reads the one request frame,
// appends it as one line to the file named by ORVANE_FAKE_PROMPT_REQUEST_LOG (when set), and
// answers as ORVANE_FAKE_PROMPT_ANSWER says: "pin:<text>" sends the result event and the
// secret frame, "pin-keep:<text>" the same with "highRiskRequested":true (the user ticked the
// high-risk option), "cancel" the cancel event, "silent" nothing at all, "crash" nothing and
// then an abort (a prompt that could not show its window).
// ORVANE_FAKE_PROMPT_DELAY_MS makes it wait that long before answering (a user thinking).
#include "envelope.h"
#include "frame.h"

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

IpcEnvelope event(const char *id, const char *type, std::string payload)
{
    IpcEnvelope envelope;
    envelope.kind = "event";
    envelope.id = id;
    envelope.type = type;
    envelope.source = "prompt";
    envelope.payload = std::move(payload);
    return envelope;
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
        writeEventWithSecret(event("pin-prompt-result", "secret/pin",
                                   "{\"pinEncoding\":\"raw-next\",\"pinLength\":" + std::to_string(pin.size())
                                       + ",\"highRiskRequested\":" + (keep ? "true" : "false")
                                       + ",\"pinFrameTag\":\"secret/pin\"}"),
                             pin);
    } else if (answer == "crash") {
        std::abort();
    } else if (answer == "cancel") {
        writeFrame(writeEnvelope(event("pin-prompt-cancel", "secret/cancel", "{\"reason\":\"user_cancelled\"}")));
    }
    return 0;
}
