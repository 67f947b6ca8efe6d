#include "desktopbridge.h"

DesktopBridge::DesktopBridge(AppState *appState, RuntimeBridge *runtimeBridge, const SignUrlPolicy *policy,
                             QObject *parent)
    : QObject(parent), m_appState(appState), m_runtimeBridge(runtimeBridge), m_policy(policy)
{
}

QVariantMap DesktopBridge::invoke(const QString &method, const QList<QVariant> &args, const QString &sourceUrl)
{
    Q_UNUSED(args);
    Q_UNUSED(sourceUrl);
    // No method is served yet: every call gets its one reply, an unknown-method error.
    return errorResult(QStringLiteral("ORVANE_SIGN_BRIDGE_METHOD_UNKNOWN"), method);
}
