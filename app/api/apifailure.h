#pragma once

#include <QString>

#include <stdexcept>

// How the API client reports a failure: a runtime error whose text is the error code text.
[[noreturn]] inline void throwApiFailure(const QString &text)
{
    throw std::runtime_error(text.toUtf8().toStdString());
}

inline bool isSuccessStatus(int status)
{
    return status >= 200 && status <= 299;
}
