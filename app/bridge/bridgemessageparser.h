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

// Bridge messages larger than this are refused before they are parsed; no real call comes near
// it (files travel as paths and handles, never as message bytes).
constexpr int kMaxBridgeMessageChars = 16 * 1024 * 1024;

// The request id as the bridge script writes it near the start of every message, read from
// the first few hundred characters only: lets a refusal that must not parse the whole message
// still reach the caller's promise. Empty when it is not there.
QString bridgeRequestIdFromPrefix(const QString &json);
