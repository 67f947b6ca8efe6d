#pragma once
// Reading the dispatcher's result envelopes in tests: the error's code and message, the value.

#include <QString>
#include <QVariantMap>

inline QString codeOf(const QVariantMap &result)
{
    return result.value(QStringLiteral("error")).toMap().value(QStringLiteral("code")).toString();
}

inline QString messageOf(const QVariantMap &result)
{
    return result.value(QStringLiteral("error")).toMap().value(QStringLiteral("message")).toString();
}

inline QVariantMap valueOf(const QVariantMap &result)
{
    return result.value(QStringLiteral("value")).toMap();
}
