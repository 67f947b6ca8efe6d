#pragma once
// JsonRowShape: many JSON objects with the same keys, made quickly and compactly. Each object
// starts as a copy of one object that holds only the keys, and its values are then set in the
// keys' order. Made key by key, an object searches its keys, moves them apart and grows its
// storage at every insert: for a listing of thousands of rows that was most of its time, and
// about a fifth of each object's memory.
//
// Copies share nothing a caller can see; a shape is read-only once made, so any thread may
// use it. Nothing fails: a value not given is null.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <utility>

class JsonRowShape
{
public:
    JsonRowShape() = default;
    explicit JsonRowShape(const QStringList &keys);

    // The keys in the order make() asks for their values (the order a JSON object keeps).
    const QStringList &keys() const { return m_keys; }

    // An object with every key, the value of keys().at(i) being valueAt(i).
    template<typename ValueAt>
    QJsonObject make(ValueAt valueAt) const
    {
        QJsonObject object = m_keysOnly;
        int index = 0;
        for (auto it = object.begin(); it != object.end(); ++it)
            *it = valueAt(index++);
        return object;
    }

    // The same with the values named, in any order.
    QJsonObject make(std::initializer_list<std::pair<QLatin1String, QJsonValue>> values) const;

private:
    QStringList m_keys;
    QJsonObject m_keysOnly;
};
