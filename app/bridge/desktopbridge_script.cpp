// The bridge's side of the page protocol: the injected script, desktop events and the
// result envelope every bridge method returns.
#include "bridge/desktopbridge.h"

#include "deployment.h"
#include "state/signurlpolicy.h"
#include "update/updatemanager.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

// An empty string when the resource cannot be opened; fillScriptTemplate then yields an empty
// script.
QString DesktopBridge::scriptTemplate()
{
    QFile file(QStringLiteral(":/orvane/bridge/orvanebridge.js"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// Serialises a one-element array and strips the brackets, leaving a quoted, escaped JSON string:
// text ab"c gives ["ab\"c"], and the result is "ab\"c" with its quotes.
QString DesktopBridge::jsonStringLiteral(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    QString literal = QString::fromUtf8(array.mid(1, array.size() - 2));
    // Line and paragraph separators end a statement in older script engines; keep them escaped.
    literal.replace(QChar(0x2028), QLatin1String("\\u2028"));
    literal.replace(QChar(0x2029), QLatin1String("\\u2029"));
    return literal;
}

// Only %1 (the origin literal) and %2 (the version) are replaced; any other "%" and a trailing "%"
// are copied as they are. Example: template x%1y%3 with origin literal "o" gives x"o"y%3.
QString DesktopBridge::fillScriptTemplate(const QString &templateText, const QString &originLiteral,
                                          const QString &version)
{
    // One pass, so a "%2" inside the filled-in origin is never substituted again.
    QString script;
    script.reserve(templateText.size() + originLiteral.size() + version.size());
    for (int i = 0; i < templateText.size(); ++i) {
        const QChar c = templateText.at(i);
        if (c == QLatin1Char('%') && i + 1 < templateText.size()) {
            const QChar next = templateText.at(i + 1);
            if (next == QLatin1Char('1') || next == QLatin1Char('2')) {
                script += next == QLatin1Char('1') ? originLiteral : version;
                ++i;
                continue;
            }
        }
        script += c;
    }
    return script;
}

QString DesktopBridge::serviceOrigin() const
{
    // Empty when no policy is set.
    return m_policy ? m_policy->serviceOrigin() : QString();
}

QString DesktopBridge::bridgeScript() const
{
    // Without a policy the deployment's production origin is used; it goes into the script as a
    // JSON string literal, quotes included.
    const QString origin = m_policy ? serviceOrigin() : QString::fromLatin1(Deployment::kProductionOrigin);
    return fillScriptTemplate(scriptTemplate(), jsonStringLiteral(origin), QString::fromLatin1(kBridgeVersion));
}

void DesktopBridge::postDesktopEvent(const QString &type, const QJsonObject &detail) const
{
    // The event is dropped without a word when there is no page executor, no policy or no service
    // origin.
    if (!m_scriptExecutor || !m_policy)
        return;
    const QString origin = serviceOrigin();
    if (origin.isEmpty())
        return;
    const QJsonObject event{{QStringLiteral("orvaneSignDesktopEvent"), true},
                            {QStringLiteral("type"), type},
                            {QStringLiteral("detail"), detail}};
    QString eventJson = QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact));
    // Same separator escaping as jsonStringLiteral, since the event object is pasted into script
    // as code.
    eventJson.replace(QChar(0x2028), QLatin1String("\\u2028"));
    eventJson.replace(QChar(0x2029), QLatin1String("\\u2029"));
    // The origin is the targetOrigin of postMessage, so the page gets the event only while it has
    // the service origin.
    m_scriptExecutor(QStringLiteral("window.postMessage(%1, %2);").arg(eventJson, jsonStringLiteral(origin)));
}

void DesktopBridge::setScriptExecutor(ScriptExecutor executor) { m_scriptExecutor = std::move(executor); }

UpdateManager *DesktopBridge::updateManager() const { return m_updateManager; }

void DesktopBridge::setUpdateManager(UpdateManager *manager)
{
    // Each status change of a non-null manager is posted as an "orvane-sign-update-status" event
    // carrying the status under "status".
    m_updateManager = manager;
    if (manager) {
        connect(manager, &UpdateManager::statusChanged, this, [this](const QJsonObject &status) {
            postDesktopEvent(QStringLiteral("orvane-sign-update-status"), QJsonObject{{QStringLiteral("status"), status}});
        });
    }
}

// Success envelope: {"ok": true, "value": value}.
QVariantMap DesktopBridge::okResult(const QVariant &value)
{
    return QVariantMap{{QStringLiteral("ok"), true}, {QStringLiteral("value"), value}};
}

// Failure envelope: {"ok": false, "error": {"code", "message"}}.
QVariantMap DesktopBridge::errorResult(const QString &code, const QString &message)
{
    return QVariantMap{{QStringLiteral("ok"), false},
                       {QStringLiteral("error"),
                        QVariantMap{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}}};
}

// The reconcile summary is always posted; a files-dropped event follows only when the summary's
// "imported" array has entries, tagged with `source`.
void DesktopBridge::postReconcileEvents(const QJsonObject &summary, const QString &source) const
{
    postDesktopEvent(QStringLiteral("orvane-sign-local-root-reconciled"), QJsonObject{{QStringLiteral("summary"), summary}});
    const QJsonArray imported = summary.value(QLatin1String("imported")).toArray();
    if (!imported.isEmpty()) {
        postDesktopEvent(QStringLiteral("orvane-sign-files-dropped"),
                         QJsonObject{{QStringLiteral("files"), imported}, {QStringLiteral("source"), source}});
    }
}
