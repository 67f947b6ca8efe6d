// A virtual smart card for the vpcd reader driver: connects to the driver's port on 127.0.0.1
// and answers its length-prefixed messages (2-byte big-endian length, then the bytes). A
// one-byte message is a control code (0 power off, 1 power on, 2 reset, 4 send the ATR); any
// longer one is an APDU, answered "6a82" for SELECT and "6d00" otherwise. The card stays
// "inserted" while the process runs; when the driver drops the connection it connects again.
//
//   orvane-test-virtual-card --port <port> --atr <hex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool readAll(int fd, unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t got = recv(fd, data, size, 0);
        if (got <= 0)
            return false;
        data += got;
        size -= size_t(got);
    }
    return true;
}

bool sendMessage(int fd, const std::vector<unsigned char> &body)
{
    std::vector<unsigned char> out = {static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size());
}

std::vector<unsigned char> fromHex(const std::string &hex)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    close(fd);
    return -1;
}

// Serves one connection until the driver closes it.
void serve(int fd, const std::vector<unsigned char> &atr)
{
    for (;;) {
        unsigned char header[2];
        if (!readAll(fd, header, 2))
            return;
        std::vector<unsigned char> message((size_t(header[0]) << 8) | header[1]);
        if (!readAll(fd, message.data(), message.size()))
            return;
        bool sent = true;
        if (message.size() == 1) {
            if (message[0] == 4)
                sent = sendMessage(fd, atr);
        } else if (message.size() >= 2 && message[1] == 0xa4) {
            sent = sendMessage(fd, {0x6a, 0x82});
        } else {
            sent = sendMessage(fd, {0x6d, 0x00});
        }
        if (!sent)
            return;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    int port = 0;
    std::string atrHex;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--atr") == 0)
            atrHex = argv[i + 1];
    }
    const std::vector<unsigned char> atr = fromHex(atrHex);
    if (port <= 0 || atr.empty()) {
        std::fputs("usage: orvane-test-virtual-card --port <port> --atr <hex>\n", stderr);
        return 2;
    }
    for (;;) {
        const int fd = connectTo(port);
        if (fd < 0) {
            usleep(50 * 1000);
            continue;
        }
        serve(fd, atr);
        close(fd);
    }
}
