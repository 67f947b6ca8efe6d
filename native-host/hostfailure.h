#pragma once
// A coded failure of a native host command. Commands throw it; the dispatcher turns it into the
// response's error object once. The message is the detail alone: the app reports the failure
// as "CODE: detail", which is where a page that maps messages to texts finds the code word.

#include <stdexcept>
#include <string>

namespace orvane::nativehost {

class HostFailure : public std::runtime_error {
public:
    // `tokenResult`: the PKCS#11 result (CK_RV) the failure comes from, 0 when none.
    HostFailure(std::string code, const std::string &detail, unsigned long tokenResult = 0)
        : std::runtime_error(code + ": " + detail), m_code(std::move(code)), m_detail(detail), m_tokenResult(tokenResult)
    {
    }
    const std::string &code() const { return m_code; }
    const std::string &message() const { return m_detail; }
    unsigned long tokenResult() const { return m_tokenResult; }

    static HostFailure badRequest(const std::string &detail) { return {"ERR_ORVANE_BAD_REQUEST", detail}; }

private:
    std::string m_code;
    std::string m_detail;
    unsigned long m_tokenResult = 0;
};

}  // namespace orvane::nativehost
