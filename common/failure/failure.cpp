/*
 * Builds Failure's "CODE: message" text and parses such texts back into a code and a message.
 */
#include "failure.h"

#include <utility>

namespace orvane {

namespace {

const char kWhiteSpace[] = " \t\n\v\f\r";

std::string textOf(const std::string &code, const std::string &message)
{
    // ("X", "") gives "X"; ("X", "bad") gives "X: bad".
    return message.empty() ? code : code + ": " + message;
}

std::string trimmed(const std::string &text)
{
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos)
        return std::string();
    // Text that is all white space yields an empty string.
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace

Failure::Failure(std::string code, std::string message)
    : std::runtime_error(textOf(code, message)), m_code(std::move(code)), m_message(std::move(message))
{
}

Failure Failure::fromText(const std::string &text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return Failure(trimmed(text));
    // "DB_DOWN:  no route " gives the code "DB_DOWN" and the message "no route ", keeping trailing
    // space.
    const std::size_t detail = text.find_first_not_of(kWhiteSpace, colon + 1);
    return Failure(trimmed(text.substr(0, colon)), detail == std::string::npos ? std::string() : text.substr(detail));
}

std::string Failure::codeOf(const std::exception &error)
{
    if (const auto *failure = dynamic_cast<const Failure *>(&error))
        return failure->code();
    // Exceptions that are not Failures are read through their what() text.
    return fromText(error.what()).code();
}

}  // namespace orvane
