/*
 * Builds the keys-only template once; make matches named values to keys by linear search, leaving
 * unnamed keys null.
 */
#include "store/jsonrowshape.h"

JsonRowShape::JsonRowShape(const QStringList &keys)
{
    for (const QString &key : keys)
        m_keysOnly.insert(key, QJsonValue());
    // keys() follows the template's order, which may differ from the given list.
    m_keys = m_keysOnly.keys();
}

QJsonObject JsonRowShape::make(std::initializer_list<std::pair<QLatin1String, QJsonValue>> values) const
{
    return make([&](int index) {
        for (const auto &[key, value] : values) {
            if (key == m_keys.at(index))
                return value;
        }
        return QJsonValue();
    });
}
