#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

// One request of the page as the bridge script posts it.
struct BridgeRequest
{
    QString id;
    QString method;
    QList<QVariant> args;
};

// Reads a page message: nothing for anything but a JSON object marked as a bridge request
// with a non-empty string id. Arguments become plain variants (objects as maps, arrays as
// lists). Pure function of the text, so it can be fuzzed without a browser.
std::optional<BridgeRequest> parseBridgeRequest(const QString &json);
