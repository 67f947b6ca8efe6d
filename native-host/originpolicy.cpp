/*
 * Decides whether a browser origin string is served: https with a DNS host and an optional port,
 * or http on a loopback name with a required port. Anything after the authority fails the
 * character checks.
 */
#include "originpolicy.h"

#include <cctype>

namespace orvane::nativehost {

namespace {

bool validPort(const std::string &port)
{
    // At most five digits, so stol cannot overflow; 0 and 65536 through 99999 still fail the range
    // check.
    if (port.empty() || port.size() > 5)
        return false;
    for (const char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    const long value = std::stol(port);
    return value >= 1 && value <= 65535;
}

// A DNS host name (letters, digits, hyphens, dots) with an optional ":port".
bool validHostAndPort(const std::string &authority, bool portRequired)
{
    // The host runs to the first colon; with no colon the whole authority is the host.
    const std::size_t colon = authority.find(':');
    const std::string host = authority.substr(0, colon);
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-' || host.back() == '.')
        return false;
    for (const char c : host) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    }
    // Refuses empty labels such as a..b.
    if (host.find("..") != std::string::npos)
        return false;
    if (colon == std::string::npos)
        return !portRequired;
    return validPort(authority.substr(colon + 1));
}

}  // namespace

bool isAllowedOrigin(const std::string &origin)
{
    static const std::string https = "https://";
    static const std::string http = "http://";
    if (origin.compare(0, https.size(), https) == 0)
        return validHostAndPort(origin.substr(https.size()), false);
    if (origin.compare(0, http.size(), http) == 0) {
        const std::string authority = origin.substr(http.size());
        const std::size_t colon = authority.find(':');
        const std::string host = authority.substr(0, colon);
        // A path or trailing slash, as in localhost:8080/, makes the port invalid.
        return (host == "127.0.0.1" || host == "localhost") && colon != std::string::npos
            && validPort(authority.substr(colon + 1));
    }
    return false;
}

}  // namespace orvane::nativehost
