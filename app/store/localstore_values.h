#pragma once
// Binding helpers shared by the LocalStore sources. The SQLite driver binds a null QString
// as SQL NULL, so NOT NULL text columns get an explicitly empty string, and the nullable
// id columns get NULL for empty text.

#include <QJsonObject>
#include <QString>
#include <QVariant>

namespace localstore {

inline QVariant text(const QString &value)
{
    return value.isNull() ? QVariant(QStringLiteral("")) : QVariant(value);
}

inline QVariant nullableText(const QString &value)
{
    return value.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(value);
}

inline QString stringOf(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

inline QString stringOr(const QJsonObject &object, const char *key, const QString &fallback)
{
    const QString value = stringOf(object, key);
    return value.isEmpty() ? fallback : value;
}

}  // namespace localstore
