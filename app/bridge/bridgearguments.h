#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>

// The arguments of a bridge call as the methods read them: a missing argument is an empty
// value, never a failure of its own.
namespace BridgeArguments {

inline QVariant at(const QList<QVariant> &args, int index)
{
    return index < args.size() ? args.at(index) : QVariant();
}

inline QString text(const QList<QVariant> &args, int index)
{
    return at(args, index).toString();
}

// An object argument; anything else is an empty object.
inline QJsonObject object(const QList<QVariant> &args, int index)
{
    const QVariant value = at(args, index);
    if (value.typeId() == QMetaType::QJsonObject)
        return value.toJsonObject();
    if (value.typeId() == QMetaType::QVariantMap || value.typeId() == QMetaType::QVariantHash)
        return QJsonObject::fromVariantMap(value.toMap());
    return QJsonObject();
}

}  // namespace BridgeArguments
