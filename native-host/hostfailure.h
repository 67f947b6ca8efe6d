#pragma once
// A coded failure of a native host command. Commands throw it; the dispatcher turns it into the
// response's error object once. The message begins with the code, so a page that maps messages
// to texts finds the code word in either.

#include <stdexcept>
#include <string>

namespace orvane::nativehost {

class HostFailure : public std::runtime_error {
public:
    HostFailure(std::string code, const std::string &detail)
        : std::runtime_error(code + ": " + detail), m_code(std::move(code))
    {
    }
    const std::string &code() const { return m_code; }
    std::string message() const { return what(); }

    static HostFailure badRequest(const std::string &detail) { return {"ERR_ORVANE_BAD_REQUEST", detail}; }

private:
    std::string m_code;
};

}  // namespace orvane::nativehost
