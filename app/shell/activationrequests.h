#pragma once

#include <QJsonObject>
#include <QString>

// The bodies the main window sends to the service when it activates this computer and when
// it opens the workspace (the heartbeat), and the rule that accepts an activation answer.
// Pure functions: the window supplies the runtime info of the USB/eID side and the folders.
class ActivationRequests
{
public:
    // "host product-cpu", or "product-cpu" without a host name; at most 120 characters.
    static QString deviceLabel(const QString &hostName, const QString &productType, const QString &cpuArchitecture);
    static QString deviceLabel();
    // SHA-256 (lower-case hex) of the folder path in lower case: the service sees the same
    // folder whatever letter case a path was typed in.
    static QString localRootHash(const QString &folder);
    static QString installFingerprint();

    static QJsonObject activationCapabilities(const QJsonObject &runtimeInfo);
    static QJsonObject heartbeatCapabilities(const QJsonObject &runtimeInfo);

    // `folder` is the chosen local folder (the activation screen's field, else localRoot).
    static QJsonObject activationBody(const QString &code, const QString &folder, const QJsonObject &runtimeInfo);
    static QJsonObject heartbeatBody(const QString &localRoot, const QJsonObject &runtimeInfo);

    // ok true and non-empty device_id, device_secret and workspace_id.
    static bool isAcceptedActivation(const QJsonObject &response);
    // The text shown for a refused answer: its error.message, else the generic refusal.
    static QString refusalMessage(const QJsonObject &response);

    static constexpr int kActivationTimeoutMs = 30000;
    static constexpr int kDeviceLabelLimit = 120;
};
