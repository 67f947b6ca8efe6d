// A virtual PIV card for the vpcd reader driver: the PIV card application of piv/ behind the
// socket protocol of vpcdlink.h, for tests of the whole card stack (pcscd, OpenSC, our hosts).
//
//   orvane-test-virtual-piv-card --port <port> [--atr <hex>] [--pin <digits>] [--serial <32 hex>]
//       [--key-9a <pkcs8.der> --cert-9a <cert.der>] [--key-9c <pkcs8.der> --cert-9c <cert.der>]
//       [--log <file>] [--delay-ms <n>]
//
// The card is inserted at start. Commands on standard input, one a line, each answered on
// standard output with a line that starts with the command's word:
//   remove | insert                      take the card out of the reader / put it back
//   state                                "state inserted" or "state removed"
//   delay <ms>                           wait that long before answering each APDU
//   remove-after-signatures <n>          answer n more signatures (GENERAL AUTHENTICATE), pull
//                                        the card out when the next one arrives (unanswered)
//   corrupt <ins hex> drop-last-byte|change-first-data-byte|none
//                                        damage every command with that INS before parsing
//   clear-faults                         no delay, no damage, no removal planned
//   tries | set-tries <n>                the PIN's retry counter
//   set-pin <digits>                     a new PIN (as if changed elsewhere)
// Events on standard output: "inserted" (connected to the reader), "removed". The log file
// gets "> <command hex>" and "< <response hex>" per APDU.
// The card ends when standard input closes (its owner is gone).
#include "piv/pivapplication.h"
#include "vpcdlink.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

using namespace pivcard;

namespace {

const char kDefaultAtr[] = "3b8880014f7276616e50495602";   // T=1, historical bytes "OrvanPIV"
const char kDefaultSerial[] = "4f7276616e6520506976203030303031";

Bytes fromHex(const std::string &hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string toHex(const Bytes &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xf];
    }
    return text;
}

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void say(const std::string &line)
{
    std::fputs((line + '\n').c_str(), stdout);
    std::fflush(stdout);
}

struct Options {
    int port = 0;
    Bytes atr = fromHex(kDefaultAtr);
    std::string pin = "123456";
    Bytes serial = fromHex(kDefaultSerial);
    std::map<std::string, std::string> files;   // "key-9a" -> path, ...
    std::string log;
    int delayMs = 0;
};

bool parseOptions(int argc, char **argv, Options *options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--port")
            options->port = std::atoi(value.c_str());
        else if (name == "--atr")
            options->atr = fromHex(value);
        else if (name == "--pin")
            options->pin = value;
        else if (name == "--serial")
            options->serial = fromHex(value);
        else if (name == "--log")
            options->log = value;
        else if (name == "--delay-ms")
            options->delayMs = std::atoi(value.c_str());
        else if (name.rfind("--key-", 0) == 0 || name.rfind("--cert-", 0) == 0)
            options->files[name.substr(2)] = value;
        else
            return false;
    }
    return options->port > 0 && !options->atr.empty() && options->serial.size() == 16;
}

class VirtualPivCard
{
public:
    VirtualPivCard(const Options &options, PivApplication &application)
        : m_options(options), m_application(application), m_link(options.port), m_delayMs(options.delayMs)
    {
        if (!options.log.empty())
            m_log = std::fopen(options.log.c_str(), "a");
    }
    ~VirtualPivCard()
    {
        if (m_log != nullptr)
            std::fclose(m_log);
    }

    int run()
    {
        std::string input;
        for (;;) {
            if (m_inserted && !m_link.connected()) {
                if (m_link.connect())
                    say("inserted");
            }
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {m_link.descriptor(), POLLIN, 0}};
            const bool waitingForReader = m_inserted && !m_link.connected();
            if (poll(fds, m_link.connected() ? 2 : 1, waitingForReader ? 50 : -1) < 0)
                continue;
            if (fds[0].revents != 0 && !readCommands(&input))
                return 0;
            if (m_link.connected() && fds[1].revents != 0)
                serveOne();
        }
    }

private:
    // False when standard input is closed.
    bool readCommands(std::string *input)
    {
        char buffer[256];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        input->append(buffer, std::size_t(got));
        for (std::size_t end; (end = input->find('\n')) != std::string::npos;) {
            const std::string line = input->substr(0, end);
            input->erase(0, end + 1);
            command(line);
        }
        return true;
    }

    void command(const std::string &line)
    {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "remove") {
            pullOut();
            say("remove ok");
        } else if (word == "insert") {
            m_inserted = true;
            say("insert ok");
        } else if (word == "state") {
            say(m_inserted ? "state inserted" : "state removed");
        } else if (word == "delay") {
            words >> m_delayMs;
            say("delay ok");
        } else if (word == "remove-after-signatures") {
            words >> m_signaturesBeforeRemoval;
            say("remove-after-signatures ok");
        } else if (word == "corrupt") {
            std::string ins, how;
            words >> ins >> how;
            const std::uint8_t code = std::uint8_t(std::stoul(ins, nullptr, 16));
            using Corruption = PivApplication::Corruption;
            m_application.setCorruption(code, how == "drop-last-byte"           ? Corruption::DropLastByte
                                              : how == "change-first-data-byte" ? Corruption::ChangeFirstDataByte
                                                                                : Corruption::None);
            say("corrupt ok");
        } else if (word == "clear-faults") {
            m_delayMs = 0;
            m_signaturesBeforeRemoval = -1;
            m_application.clearCorruptions();
            say("clear-faults ok");
        } else if (word == "tries") {
            say("tries " + std::to_string(m_application.pinTriesLeft()));
        } else if (word == "set-tries") {
            int tries = PivApplication::kPinTries;
            words >> tries;
            m_application.setPinTriesLeft(tries);
            say("set-tries ok");
        } else if (word == "set-pin") {
            std::string pin;
            words >> pin;
            m_application.setPin(pin);
            say("set-pin ok");
        } else if (!word.empty()) {
            say("unknown " + word);
        }
    }

    void pullOut()
    {
        const bool wasIn = m_link.connected();
        m_inserted = false;
        m_link.disconnect();
        m_application.reset();
        if (wasIn)
            say("removed");
    }

    void serveOne()
    {
        const std::optional<Bytes> message = m_link.receive();
        if (!message) {   // the driver went away; connect again while inserted
            m_application.reset();
            return;
        }
        if (message->size() == 1) {
            control((*message)[0]);
            return;
        }
        if (m_delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
        const bool authenticate = message->size() >= 2 && (*message)[1] == PivApplication::kInsGeneralAuthenticate;
        if (authenticate && m_signaturesBeforeRemoval == 0) {
            log(">", *message);
            m_signaturesBeforeRemoval = -1;
            pullOut();
            return;
        }
        const Bytes response = m_application.process(*message);
        log(">", *message);
        log("<", response);
        if (authenticate && m_signaturesBeforeRemoval > 0 && signatureAnswered(*message, response))
            --m_signaturesBeforeRemoval;
        m_link.send(response);
    }

    // The last command of a GENERAL AUTHENTICATE chain, answered with data.
    static bool signatureAnswered(const Bytes &command, const Bytes &response)
    {
        if ((command[0] & 0x10) != 0 || response.size() <= 2)
            return false;
        const std::uint8_t sw1 = response[response.size() - 2];
        return sw1 == 0x90 || sw1 == 0x61;
    }

    void control(std::uint8_t code)
    {
        if (code == VpcdLink::SendAtr) {
            m_link.send(m_options.atr);
        } else if (code == VpcdLink::PowerOff || code == VpcdLink::PowerOn || code == VpcdLink::Reset) {
            m_application.reset();
        }
    }

    void log(const char *direction, const Bytes &bytes)
    {
        if (m_log == nullptr)
            return;
        std::fprintf(m_log, "%s %s\n", direction, toHex(bytes).c_str());
        std::fflush(m_log);
    }

    const Options &m_options;
    PivApplication &m_application;
    VpcdLink m_link;
    int m_delayMs;
    int m_signaturesBeforeRemoval = -1;   // negative: never pulled out
    bool m_inserted = true;
    std::FILE *m_log = nullptr;
};

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fputs("usage: orvane-test-virtual-piv-card --port <port> [--atr <hex>] [--pin <digits>] [--serial <32 hex>]"
                   " [--key-9a <der> --cert-9a <der>] [--key-9c <der> --cert-9c <der>] [--log <file>] [--delay-ms <n>]\n",
                   stderr);
        return 2;
    }
    std::map<std::uint8_t, std::unique_ptr<PivKey>> keys;
    for (const auto &[slot, reference] : {std::pair{"9a", PivApplication::kAuthenticationKey},
                                          std::pair{"9c", PivApplication::kSignatureKey}}) {
        const auto path = options.files.find(std::string("key-") + slot);
        if (path == options.files.end())
            continue;
        std::string error;
        keys[reference] = PivKey::load(path->second, &error);
        if (!keys[reference]) {
            std::fprintf(stderr, "orvane-test-virtual-piv-card: %s\n", error.c_str());
            return 2;
        }
    }
    const auto certificate = [&options](const char *slot) {
        const auto path = options.files.find(std::string("cert-") + slot);
        return path == options.files.end() ? Bytes() : readFile(path->second);
    };
    PivApplication application(PivDataModel(options.serial, certificate("9a"), certificate("9c")), options.pin,
                               std::move(keys));
    VirtualPivCard card(options, application);
    return card.run();
}
