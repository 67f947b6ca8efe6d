#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>

class AppState;
class RuntimeBridge;
class SignUrlPolicy;

// Executes the methods the web application calls through the injected bridge script, and
// pushes desktop events into the page through the script executor the host widget gives it.
class DesktopBridge : public QObject
{
    Q_OBJECT
public:
    using ScriptExecutor = std::function<void(const QString &script)>;

    DesktopBridge(AppState *appState, RuntimeBridge *runtimeBridge, const SignUrlPolicy *policy,
                  QObject *parent = nullptr);

    // The injected script: the template with the service origin and the bridge version filled in.
    QString bridgeScript() const;
    // Runs "window.postMessage(event, serviceOrigin)" in the page; dropped silently without an
    // executor, a policy or a service origin.
    void postDesktopEvent(const QString &type, const QJsonObject &detail) const;
    void setScriptExecutor(ScriptExecutor executor);

    QVariantMap invoke(const QString &method, const QList<QVariant> &args, const QString &sourceUrl);

    static QVariantMap okResult(const QVariant &value);
    static QVariantMap errorResult(const QString &code, const QString &message);

    // The script template as stored in the resources, both placeholders still in place.
    static QString scriptTemplate();
    static QString fillScriptTemplate(const QString &templateText, const QString &originLiteral,
                                      const QString &version);
    static QString jsonStringLiteral(const QString &text);

    static constexpr const char *kBridgeVersion = "0.2.0-stage2a";

    AppState *appState() const { return m_appState; }
    RuntimeBridge *runtimeBridge() const { return m_runtimeBridge; }
    const SignUrlPolicy *urlPolicy() const { return m_policy; }

private:
    QString serviceOrigin() const;

    AppState *m_appState = nullptr;
    RuntimeBridge *m_runtimeBridge = nullptr;
    const SignUrlPolicy *m_policy = nullptr;
    ScriptExecutor m_scriptExecutor;
};
