// A virtual smart card for the vpcd reader driver (vpcdlink.h): answers the driver's ATR
// request with the given ATR, SELECT with "6a82" and any other APDU with "6d00". The card stays
// "inserted" while the process runs; when the driver drops the connection it connects again.
//
//   orvane-test-virtual-card --port <port> --atr <hex>
#include "vpcdlink.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> fromHex(const std::string &hex)
{
    std::vector<std::uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Serves one connection until the driver closes it.
void serve(VpcdLink &link, const std::vector<std::uint8_t> &atr)
{
    while (const auto message = link.receive()) {
        bool sent = true;
        if (message->size() == 1) {
            if ((*message)[0] == VpcdLink::SendAtr)
                sent = link.send(atr);
        } else if (message->size() >= 2 && (*message)[1] == 0xa4) {
            sent = link.send({0x6a, 0x82});
        } else {
            sent = link.send({0x6d, 0x00});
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
    const std::vector<std::uint8_t> atr = fromHex(atrHex);
    if (port <= 0 || atr.empty()) {
        std::fputs("usage: orvane-test-virtual-card --port <port> --atr <hex>\n", stderr);
        return 2;
    }
    VpcdLink link(port);
    for (;;) {
        if (!link.connect()) {
            usleep(50 * 1000);
            continue;
        }
        serve(link, atr);
    }
}
