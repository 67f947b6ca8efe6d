#include "pinpromptclient.h"

#include "childlifetime.h"
#include "envelope.h"
#include "frame.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <utility>
#include <unistd.h>

extern char **environ;

namespace orvane::pkcs11 {

namespace {

using orvane::ipc::IpcEnvelope;
using orvane::ipc::LockedSecretBuffer;

std::string executablePath()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length <= 0 ? std::string() : std::string(path, std::size_t(length));
}

std::string executableDirectory()
{
    const std::string full = executablePath();
    const std::size_t slash = full.rfind('/');
    return slash == std::string::npos ? std::string() : full.substr(0, slash);
}

// The running program's file name, for diagnostics on standard error.
std::string executableName()
{
    const std::string full = executablePath();
    return full.substr(full.rfind('/') + 1);
}

void appendStringMember(std::string &out, const char *name, const std::string &value, bool leadingComma = true)
{
    if (leadingComma)
        out += ',';
    out += '"';
    out += name;
    out += "\":\"";
    orvane::ipc::appendEscapedJsonString(out, value);
    out += '"';
}

std::string serialSuffix(const std::string &serial)
{
    return serial.size() > 4 ? serial.substr(serial.size() - 4) : serial;
}

// A started prompt with a pipe to its standard input and one from its standard output.
struct PromptProcess {
    pid_t pid = -1;
    int toPrompt = -1;
    int fromPrompt = -1;

    ~PromptProcess()
    {
        closePipes();
        finish();
    }

    void closePipes()
    {
        if (toPrompt >= 0)
            ::close(toPrompt);
        if (fromPrompt >= 0)
            ::close(fromPrompt);
        toPrompt = fromPrompt = -1;
    }

    // Waits for the prompt to end; its wait status, or -1 when there is none.
    int finish()
    {
        if (pid <= 0)
            return -1;
        int status = 0;
        pid_t ended;
        while ((ended = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        orvane::process::forgetChild(pid);
        pid = -1;
        return ended < 0 ? -1 : status;
    }

    // 0 when started, else the error number.
    int start(const std::string &program)
    {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            return errno;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            const int error = errno;
            ::close(input[0]);
            ::close(input[1]);
            return error;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        // The prompt gets its two pipes and standard error, none of the token modules' descriptors.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        std::string programCopy = program;
        std::string stdioArgument = "--stdio";
        char *argv[] = {programCopy.data(), stdioArgument.data(), nullptr};
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        toPrompt = input[1];
        fromPrompt = output[0];
        if (spawned != 0)
            pid = -1;
        else
            // Its caller's end (a signal, its own caller gone) ends the prompt with it.
            orvane::process::trackChild(pid, orvane::process::ChildKind::Process);
        return spawned;
    }
};

// How a prompt that wrote no answer ended: empty when it ended normally (a cancel of its own
// kind), else what went wrong.
std::string abnormalEnd(int status)
{
    if (status < 0)
        return "it could not be waited for";
    if (WIFSIGNALED(status)) {
        const char *name = ::strsignal(WTERMSIG(status));
        return "it was ended by signal " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (") + name + ')' : "")
            + " without an answer";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "it exited with code " + std::to_string(WEXITSTATUS(status)) + " without an answer";
    return {};
}

PinAnswer unavailable(std::string failure)
{
    PinAnswer answer;
    answer.outcome = PinAnswer::Outcome::Unavailable;
    answer.failure = std::move(failure);
    return answer;
}

}  // namespace

PinPromptClient::PinPromptClient(std::string requester, std::string programVariable)
    : m_requester(std::move(requester)), m_programVariable(std::move(programVariable))
{
}

std::string PinPromptClient::promptProgram() const
{
    const char *named = m_programVariable.empty() ? nullptr : std::getenv(m_programVariable.c_str());
    if (named != nullptr && *named != '\0')
        return named;
    const std::string directory = executableDirectory();
    return directory.empty() ? std::string() : directory + '/' + kProgramName;
}

std::string PinPromptClient::requestEnvelope(const PinPromptDetails &details) const
{
    std::string payload = "{";
    appendStringMember(payload, "purpose", details.purpose, false);
    if (!details.origin.empty())
        appendStringMember(payload, "origin", details.origin);
    if (details.highRiskAllowed)
        payload += ",\"highRiskAllowed\":true";
    if (!details.highRiskWarning.empty())
        appendStringMember(payload, "highRiskWarning", details.highRiskWarning);
    if (details.fewTriesLeft)
        payload += ",\"fewTriesLeft\":true";
    appendStringMember(payload, "displayName", details.tokenLabel);
    appendStringMember(payload, "certificateLabel", details.certificateLabel);
    appendStringMember(payload, "issuer", details.issuer);
    appendStringMember(payload, "validTo", details.validTo);
    appendStringMember(payload, "providerLabel", details.providerLabel);
    appendStringMember(payload, "tokenLabel", details.tokenLabel);
    appendStringMember(payload, "tokenModel", details.tokenModel);
    appendStringMember(payload, "tokenSerialSuffix", serialSuffix(details.tokenSerial));
    payload += '}';

    IpcEnvelope envelope;
    envelope.id = m_requester + "-pin-request";
    envelope.type = "secret/pin-request";
    envelope.source = m_requester;
    envelope.payload = std::move(payload);
    return writeEnvelope(envelope);
}

PinAnswer PinPromptClient::askForPin(const PinPromptDetails &details) const
{
    const std::string program = promptProgram();
    if (program.empty())
        return unavailable("no PIN prompt program was found beside " + executableName());
    PromptProcess prompt;
    if (const int error = prompt.start(program); error != 0) {
        std::fprintf(stderr, "%s: PIN prompt %s could not be started\n", executableName().c_str(), program.c_str());
        return unavailable(program + ": " + std::strerror(error));
    }
    // Its standard input stays open until the answer is in: the prompt takes its hang-up (this
    // process ending, however it ends) as the sign that nobody waits for a PIN any more.
    const bool sent = orvane::ipc::writeFrameToFd(prompt.toPrompt, requestEnvelope(details));

    const std::optional<std::string> eventBody = sent ? orvane::ipc::readFrameFromFd(prompt.fromPrompt) : std::nullopt;
    if (!eventBody) {
        // No answer at all: a prompt that failed (it could not show its window, it crashed) is
        // not a user who cancelled.
        prompt.closePipes();
        const std::string failure = abnormalEnd(prompt.finish());
        return failure.empty() ? PinAnswer() : unavailable(program + ": " + failure);
    }
    PinAnswer answer;
    const IpcEnvelope event = orvane::ipc::readEnvelope(*eventBody);
    if (!event.valid || event.id != "pin-prompt-result" || event.type != "secret/pin")
        return answer;

    // The PIN goes from the pipe straight into locked memory.
    const std::optional<std::uint32_t> length = orvane::ipc::readFrameHeader(prompt.fromPrompt);
    if (!length || *length > kMaxPinLength)
        return answer;
    auto pin = std::make_unique<LockedSecretBuffer>(*length);
    if (!orvane::ipc::readExact(prompt.fromPrompt, pin->data(), *length))
        return answer;
    pin->setSize(*length);
    answer.outcome = PinAnswer::Outcome::Pin;
    answer.pin = std::move(pin);
    // The result event's "highRiskRequested", read as the prompt reads its own bool keys.
    answer.highRiskRequested = orvane::ipc::scanJsonBool(event.payload, "highRiskRequested");
    return answer;
}

}  // namespace orvane::pkcs11
