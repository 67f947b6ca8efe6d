/*
 * Builds the JSON bodies the desktop sends when it activates and when it reports its heartbeat,
 * and reads the activation answer. Both bodies share the version, platform, root hash and a
 * capability object; the heartbeat's capabilities are the activation's plus three reveal flags.
 * runtimeInfo supplies helper availability and mirror counts, and missing keys read as false or
 * zero.
 */
#include "shell/activationrequests.h"

#include "state/appstate.h"
#include "deployment.h"
#include "sha2digest.h"

#include <QCoreApplication>
#include <QSysInfo>

namespace {

// Every flag the desktop announces in both exchanges, all true.
const char *const kSharedFlags[] = {
    "qt_bridge",
    "native_desktop_bridge",
    "electron_bridge",
    "local_file_handles",
    "explorer_drag_drop_import",
    "local_root_watch",
    "local_root_selection",
    "mirror_queue",
    "signed_artifact_mirror",
    "dark_mode",
    "windows_default_preview",
    "native_windows_preview",
    "native_windows_child_preview",
    "msoffice_wysiwyg_preview",
    "msoffice_preview_cache",
    "adoc_local_extract",
};

const char *const kHeartbeatOnlyFlags[] = {"artifact_reveal_exact", "artifact_reveal_v2", "artifact_reveal_cancel"};

bool helperAvailable(const QJsonObject &runtimeInfo)
{
    // Absent or non-boolean means no helper, which turns off usb_bridge and reports helper_health
    // as "missing".
    return runtimeInfo.value(QLatin1String("helperAvailable")).toBool(false);
}

QString applicationVersion() { return QString::fromLatin1(Deployment::kApplicationVersion); }

}  // namespace

QString ActivationRequests::deviceLabel(const QString &hostName, const QString &productType,
                                        const QString &cpuArchitecture)
{
    // For example, host "PC-7", product "windows" and architecture "x86_64" give "PC-7
    // windows-x86_64"; a blank host gives "windows-x86_64". The label is then cut to
    // kDeviceLabelLimit characters.
    QString label = QStringLiteral("%1-%2").arg(productType, cpuArchitecture);
    const QString host = hostName.trimmed();
    if (!host.isEmpty())
        label = QStringLiteral("%1 %2").arg(host, label);
    return label.left(kDeviceLabelLimit);
}

QString ActivationRequests::deviceLabel()
{
    return deviceLabel(QSysInfo::machineHostName(), QSysInfo::productType(), QSysInfo::currentCpuArchitecture());
}

QString ActivationRequests::localRootHash(const QString &folder)
{
    // Lowercasing makes folders that differ only in letter case hash the same; no other path
    // normalisation is done.
    const QByteArray bytes = folder.toLower().toUtf8();
    return QString::fromStdString(
        orvane::Sha2Digest::hexOf(orvane::Sha2Algorithm::Sha256, bytes.constData(), std::size_t(bytes.size())));
}

QString ActivationRequests::installFingerprint()
{
    // The fingerprint joins product type, CPU architecture and the app state directory, so moving
    // that directory changes it.
    return QStringLiteral("%1:%2:%3")
        .arg(QSysInfo::productType(), QSysInfo::currentCpuArchitecture(), AppState::appStateDirectory());
}

QJsonObject ActivationRequests::activationCapabilities(const QJsonObject &runtimeInfo)
{
    QJsonObject capabilities{{QStringLiteral("platform"), QStringLiteral("desktop")}};
    for (const char *flag : kSharedFlags)
        capabilities.insert(QLatin1String(flag), true);
    // Set after the shared flags, so usb_bridge alone follows the helper and can be false.
    capabilities.insert(QStringLiteral("usb_bridge"), helperAvailable(runtimeInfo));
    return capabilities;
}

QJsonObject ActivationRequests::heartbeatCapabilities(const QJsonObject &runtimeInfo)
{
    // Starting from the activation set keeps the heartbeat a superset of it.
    QJsonObject capabilities = activationCapabilities(runtimeInfo);
    for (const char *flag : kHeartbeatOnlyFlags)
        capabilities.insert(QLatin1String(flag), true);
    return capabilities;
}

QJsonObject ActivationRequests::activationBody(const QString &code, const QString &folder,
                                               const QJsonObject &runtimeInfo)
{
    return QJsonObject{
        {QStringLiteral("activation_code"), code.trimmed()},
        {QStringLiteral("app_version"), applicationVersion()},
        {QStringLiteral("platform"), QStringLiteral("desktop")},
        {QStringLiteral("device_label"), deviceLabel()},
        {QStringLiteral("install_fingerprint"), installFingerprint()},
        {QStringLiteral("local_root_hash"), localRootHash(folder)},
        {QStringLiteral("capabilities"), activationCapabilities(runtimeInfo)},
    };
}

QJsonObject ActivationRequests::heartbeatBody(const QString &localRoot, const QJsonObject &runtimeInfo)
{
    return QJsonObject{
        {QStringLiteral("app_version"), applicationVersion()},
        {QStringLiteral("platform"), QStringLiteral("desktop")},
        {QStringLiteral("helper_health"),
         helperAvailable(runtimeInfo) ? QStringLiteral("available") : QStringLiteral("missing")},
        {QStringLiteral("local_root_hash"), localRootHash(localRoot)},
        {QStringLiteral("pending_mirror_count"), runtimeInfo.value(QLatin1String("pendingMirrorCount")).toInteger(0)},
        {QStringLiteral("mirror_queue_failed_count"),
         runtimeInfo.value(QLatin1String("failedMirrorCount")).toInteger(0)},
        {QStringLiteral("capabilities"), heartbeatCapabilities(runtimeInfo)},
    };
}

bool ActivationRequests::isAcceptedActivation(const QJsonObject &response)
{
    auto present = [&](const char *key) {
        const QJsonValue value = response.value(QLatin1String(key));
        return value.isString() && !value.toString().isEmpty();
    };
    // Accepted only when ok is true and device_id, device_secret and workspace_id are non-empty
    // strings, so a numeric device_id is refused.
    return response.value(QLatin1String("ok")).toBool(false) && present("device_id") && present("device_secret")
        && present("workspace_id");
}

QString ActivationRequests::refusalMessage(const QJsonObject &response)
{
    const QJsonValue message = response.value(QLatin1String("error")).toObject().value(QLatin1String("message"));
    // The server's error message is used when it is a non-empty string; otherwise the fixed text
    // translated in the SignAppWindow context is returned.
    if (message.isString() && !message.toString().isEmpty())
        return message.toString();
    return QCoreApplication::translate("SignAppWindow", "Aktyvacijos kodas atmestas.");
}
