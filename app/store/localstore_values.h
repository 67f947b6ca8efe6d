#pragma once
// Binding helpers shared by the LocalStore sources. The SQLite driver binds a null QString
// as SQL NULL, so NOT NULL text columns get an explicitly empty string, and the nullable
// id columns get NULL for empty text. Also the store's timestamps and ids, and the one way
// a driver failure is thrown.

#include "failure.h"

#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>


namespace localstore {

// How long a statement waits for another connection's lock before it fails.
constexpr int kBusyTimeoutMs = 5000;

inline QVariant text(const QString &value)
{
    return value.isNull() ? QVariant(QStringLiteral("")) : QVariant(value);
}

inline QVariant nullableText(const QString &value)
{
    return value.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(value);
}

// A text read back from a column, to be bound again as it was: NULL stays NULL, '' stays ''.
inline QVariant storedText(const QString &value)
{
    return value.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(value);
}

// A text column of the current row: NULL as a null QString, any text (also '') as a non-null
// one, so that storedText binds it back unchanged.
inline QString columnText(const QSqlQuery &query, int column)
{
    if (query.isNull(column))
        return QString();
    const QString value = query.value(column).toString();
    return value.isNull() ? QStringLiteral("") : value;
}

inline QString orDefault(const QString &value, const QString &fallback) { return value.isEmpty() ? fallback : value; }

inline QString stringOf(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

inline QString stringOr(const QJsonObject &object, const char *key, const QString &fallback)
{
    const QString value = stringOf(object, key);
    return value.isEmpty() ? fallback : value;
}

[[noreturn]] inline void throwSqlError(const QSqlError &error)
{
    throw orvane::Failure::fromText(error.text().toStdString());
}

// The current time of the store's clock (LocalStore::setClock) as every table stores it:
// ISO 8601 with milliseconds, UTC.
QString nowText();
// A new row id: a random UUID without braces.
QString newId();

}  // namespace localstore
