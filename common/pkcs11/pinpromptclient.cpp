#include "pinpromptclient.h"

#include "envelope.h"
#include "frame.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

// The result event's "highRiskRequested": true, read as the prompt's bool keys are.
bool highRiskRequestedIn(const std::string &payload)
{
    const std::string key = "\"highRiskRequested\"";
    std::size_t at = payload.find(key);
    if (at == std::string::npos)
        return false;
    at = payload.find(':', at + key.size());
    if (at == std::string::npos)
        return false;
    ++at;
    while (at < payload.size() && (payload[at] == ' ' || payload[at] == '\t' || payload[at] == '\n' || payload[at] == '\r'))
        ++at;
    return payload.compare(at, 4, "true") == 0;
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
        if (toPrompt >= 0)
            ::close(toPrompt);
        if (fromPrompt >= 0)
            ::close(fromPrompt);
        if (pid > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    bool start(const std::string &program)
    {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return false;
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
        if (spawned != 0) {
            pid = -1;
            return false;
        }
        return true;
    }
};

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
    PinAnswer answer;
    const std::string program = promptProgram();
    if (program.empty())
        return answer;
    PromptProcess prompt;
    if (!prompt.start(program)) {
        std::fprintf(stderr, "%s: PIN prompt %s could not be started\n", executableName().c_str(), program.c_str());
        return answer;
    }
    const bool sent = orvane::ipc::writeFrameToFd(prompt.toPrompt, requestEnvelope(details));
    ::close(prompt.toPrompt);
    prompt.toPrompt = -1;
    if (!sent)
        return answer;

    const std::optional<std::string> eventBody = orvane::ipc::readFrameFromFd(prompt.fromPrompt);
    if (!eventBody)
        return answer;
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
    answer.pin = std::move(pin);
    answer.highRiskRequested = highRiskRequestedIn(event.payload);
    return answer;
}

}  // namespace orvane::pkcs11
