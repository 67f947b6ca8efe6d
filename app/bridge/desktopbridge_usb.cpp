// The "usb:" methods: each signing or authentication call runs the USB/eID native host once,
// diagnostics run the middleware tool; failures come back from the client as thrown texts.
#include "bridge/desktopbridge.h"

#include "usb/nativehostclient.h"

#include <QJsonObject>

QVariantMap DesktopBridge::invokeUsb(const QString &method, const QList<QVariant> &args)
{
    if (method == QLatin1String("usb:isAvailable"))
        return okResult(!NativeHostClient::hostPath().isEmpty());
    if (method == QLatin1String("usb:diagnose")) {
        QJsonObject report = NativeHostClient::diagnose();
        report.insert(QStringLiteral("orvaneRuntime"), runtimeInfo());
        return okResult(report.toVariantMap());
    }
    const NativeHostClient::Command command = NativeHostClient::commandFor(method);
    if (command.name.isEmpty())
        return unknownMethod(method);
    return okResult(NativeHostClient::call(command, args.value(0)).toVariantMap());
}
