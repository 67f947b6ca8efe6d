#pragma once
// The one coded failure of every program: a code (upper-case words joined by underscores, such
// as "ORVANE_SIGN_IMPORT_TOO_LARGE") and a message for people. Work throws it where it fails;
// the place that answers a caller (the bridge dispatcher, a helper's reply) takes the code and
// the message from it as they are, never from its text. Its text, "CODE: message" (the code
// alone when there is no message), is the form a failure is stored and shown in (a mirror
// item's last error, the page's error message); what() returns it.
//
// Threading: a plain value, copied freely between threads. Failures: none of its own; building
// one allocates, so it may throw std::bad_alloc. Texts are UTF-8.

#include <exception>
#include <stdexcept>
#include <string>

namespace orvane {

class Failure : public std::runtime_error {
public:
    explicit Failure(std::string code, std::string message = std::string());

    const std::string &code() const { return m_code; }
    const std::string &message() const { return m_message; }
    // "CODE: message", or the code alone.
    std::string text() const { return what(); }

    // A failure from a text made elsewhere in that form (a database driver's or the network
    // layer's error text): the code is the part before the first colon, trimmed; the message is
    // what follows the colon and its white space. A text without a colon is a code alone.
    static Failure fromText(const std::string &text);
    // The code of any exception: a Failure's own, else the code its text carries (as fromText
    // reads it). Empty when the text has nothing before its first colon.
    static std::string codeOf(const std::exception &error);

private:
    std::string m_code;
    std::string m_message;
};

}  // namespace orvane
