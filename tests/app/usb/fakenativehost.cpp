// A scripted stand-in for the USB/eID native host and the middleware tool: plays the behaviour
// named by FAKE_NATIVE_HOST_MODE so the client's handling of each can be checked.
//
// Host modes: echo (answers {"received": request}), burst (handshake and answer in one write),
// silent, half (a header and part of its body, then nothing), longer (a frame whose bytes run
// past its header), bad-length (header 0x4000001), max-length (a full 0x4000000-byte answer),
// stderr-exit, not-json, not-object, error, empty-error, empty-frame, slow (echo after 1.5 s);
// after the handshake and the request: exit-after-request (a line on standard error, exit 4),
// crash-after-request (a line on standard error, then abort), half-then-exit (part of a frame,
// then exit 0).
// Tool modes (with --diagnose): diag-json, diag-text, diag-hang, diag-exit (the report, two
// lines on standard error, exit 3), diag-crash (a line of output, then abort).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void writeAll(const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            std::exit(9);
        done += std::size_t(n);
    }
}

std::string header(std::uint32_t length)
{
    const char bytes[4] = {char(length & 0xff), char((length >> 8) & 0xff), char((length >> 16) & 0xff),
                           char((length >> 24) & 0xff)};
    return std::string(bytes, 4);
}

std::string frame(const std::string &body)
{
    return header(std::uint32_t(body.size())) + body;
}

bool readExact(char *out, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(STDIN_FILENO, out + done, size - done);
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

std::string readRequest()
{
    unsigned char bytes[4];
    if (!readExact(reinterpret_cast<char *>(bytes), 4))
        std::exit(8);
    const std::uint32_t length = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t(bytes[3]) << 24;
    std::string body(length, '\0');
    if (!readExact(body.data(), length))
        std::exit(8);
    return body;
}

[[noreturn]] void sleepForever()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(60));
}

const std::string kHandshake = frame(R"({"component":"fake-native-host"})");

int diagnose(const std::string &mode)
{
    if (mode == "diag-json") {
        writeAll(R"({"pcsc":{"running":false},"readers":[]})");
    } else if (mode == "diag-text") {
        writeAll("pcscd is not running\n");
    } else if (mode == "diag-exit") {
        writeAll(R"({"pcsc":{"running":false},"readers":[]})");
        std::fputs("p11-kit: module failed to initialize\nsecond line\n", stderr);
        return 3;
    } else if (mode == "diag-crash") {
        writeAll("loading modules\n");
        std::fputs("double free detected\n", stderr);
        std::abort();
    } else {
        sleepForever();
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *named = std::getenv("FAKE_NATIVE_HOST_MODE");
    const std::string mode = named ? named : "echo";
    if (argc > 1 && std::strcmp(argv[1], "--diagnose") == 0)
        return diagnose(mode);

    if (mode == "silent")
        sleepForever();
    if (mode == "stderr-exit") {
        std::fputs("token module exploded\n", stderr);
        return 3;
    }
    if (mode == "burst") {
        writeAll(kHandshake + frame(R"({"burst":true})"));
        readRequest();
        return 0;
    }
    writeAll(kHandshake);
    const std::string request = readRequest();
    if (mode == "echo")
        writeAll(frame(R"({"received":)" + request + "}"));
    else if (mode == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        writeAll(frame(R"({"received":)" + request + "}"));
    } else if (mode == "half") {
        writeAll(header(100) + R"({"partial":)");
        sleepForever();
    } else if (mode == "longer") {
        writeAll(frame("{}") + std::string(1 << 20, 'x'));
        sleepForever();
    } else if (mode == "bad-length") {
        writeAll(header(0x4000001) + "{}");
        sleepForever();
    } else if (mode == "max-length") {
        const std::string body = R"({"pad":")" + std::string(0x4000000 - 10, 'p') + R"("})";
        writeAll(frame(body));
    } else if (mode == "not-json") {
        writeAll(frame("certificate ready"));
    } else if (mode == "not-object") {
        writeAll(frame("[1,2]"));
    } else if (mode == "error") {
        writeAll(frame(R"({"error":{"code":"PKCS11_TOKEN_NOT_PRESENT","message":"No card or token detected."}})"));
    } else if (mode == "empty-error") {
        writeAll(frame(R"({"error":{}})"));
    } else if (mode == "empty-frame") {
        writeAll(header(0));
        sleepForever();
    } else if (mode == "exit-after-request") {
        std::fputs("starting\ntoken module failed to initialize\n", stderr);
        return 4;
    } else if (mode == "crash-after-request") {
        std::fputs("segfault in token module\n", stderr);
        std::abort();
    } else if (mode == "half-then-exit") {
        writeAll(header(100) + R"({"partial":)");
        return 0;
    }
    return 0;
}
