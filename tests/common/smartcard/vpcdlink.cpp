/*
 * Implements the card's side of the vpcd link. connect opens a fresh loopback TCP connection to
 * the port, receive reads a two-byte big-endian length and then exactly that many bytes, and send
 * writes the length and bytes in one buffer. Any failed read or write closes the socket, so
 * connected() turns false until connect succeeds again.
 */
#include "vpcdlink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

bool VpcdLink::connect()
{
    // Dropping any earlier socket first keeps a reconnect from leaking a descriptor.
    disconnect();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(m_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_fd = fd;
    return true;
}

void VpcdLink::disconnect()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

bool VpcdLink::readAll(std::uint8_t *data, std::size_t size)
{
    while (size > 0) {
        // The driver writes a message's length and its bytes separately: acknowledging at once
        // keeps its second write from waiting for our delayed acknowledgement (40 ms each way).
        const int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        const ssize_t got = recv(m_fd, data, size, 0);
        // Zero means the driver closed the connection.
        if (got <= 0)
            return false;
        data += got;
        size -= std::size_t(got);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> VpcdLink::receive()
{
    std::uint8_t header[2];
    if (m_fd < 0 || !readAll(header, 2)) {
        disconnect();
        return std::nullopt;
    }
    // Example: header 00 05 gives a five-byte message; header 00 00 gives an empty one, because
    // readAll returns true at once for size zero.
    std::vector<std::uint8_t> message((std::size_t(header[0]) << 8) | header[1]);
    if (!readAll(message.data(), message.size())) {
        disconnect();
        return std::nullopt;
    }
    return message;
}

bool VpcdLink::send(const std::vector<std::uint8_t> &message)
{
    std::vector<std::uint8_t> out = {std::uint8_t(message.size() >> 8), std::uint8_t(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    // MSG_NOSIGNAL makes a write to a closed peer fail here instead of raising SIGPIPE; a short
    // write also counts as failure.
    if (m_fd < 0 || ::send(m_fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
        disconnect();
        return false;
    }
    return true;
}
