#pragma once
// The virtual cards' side of vpcd's socket protocol: a TCP connection to the reader driver on
// 127.0.0.1, messages framed by a 2-byte big-endian length. A one-byte message is a control
// code (0 power off, 1 power on, 2 reset, 4 send the ATR); a longer one is a command APDU,
// answered with one message. The card is "in the reader" while the connection is open.
// Blocking calls; one thread.

#include <cstdint>
#include <optional>
#include <vector>

class VpcdLink
{
public:
    enum Control : std::uint8_t { PowerOff = 0, PowerOn = 1, Reset = 2, SendAtr = 4 };

    explicit VpcdLink(int port) : m_port(port) {}
    ~VpcdLink() { disconnect(); }
    VpcdLink(const VpcdLink &) = delete;
    VpcdLink &operator=(const VpcdLink &) = delete;

    bool connect();
    void disconnect();
    bool connected() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }

    // The next message; nothing when the driver closed the connection (then disconnected).
    std::optional<std::vector<std::uint8_t>> receive();
    bool send(const std::vector<std::uint8_t> &message);

private:
    bool readAll(std::uint8_t *data, std::size_t size);

    int m_port;
    int m_fd = -1;
};
