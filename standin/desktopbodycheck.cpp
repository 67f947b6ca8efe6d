/*
 * Lists what is wrong with an activation or heartbeat JSON body instead of rejecting it. Each
 * check appends a readable problem, and an empty list means the body has the expected shape. Both
 * kinds share the version, platform and root-hash checks and the capabilities object. A heartbeat
 * also checks helper health, two counts and three more capability flags.
 */
#include "desktopbodycheck.h"

#include <QRegularExpression>

namespace {

const QStringList &sharedCapabilityFlags()
{
    // Every body must set each of these flags to exactly true. The list is a function-local
    // static, so it is built once.
    static const QStringList flags{QStringLiteral("qt_bridge"),
                                   QStringLiteral("native_desktop_bridge"),
                                   QStringLiteral("electron_bridge"),
                                   QStringLiteral("local_file_handles"),
                                   QStringLiteral("explorer_drag_drop_import"),
                                   QStringLiteral("local_root_watch"),
                                   QStringLiteral("local_root_selection"),
                                   QStringLiteral("mirror_queue"),
                                   QStringLiteral("signed_artifact_mirror"),
                                   QStringLiteral("dark_mode"),
                                   QStringLiteral("windows_default_preview"),
                                   QStringLiteral("native_windows_preview"),
                                   QStringLiteral("native_windows_child_preview"),
                                   QStringLiteral("msoffice_wysiwyg_preview"),
                                   QStringLiteral("msoffice_preview_cache"),
                                   QStringLiteral("adoc_local_extract")};
    return flags;
}

void checkString(const QJsonObject &body, const char *key, QStringList *problems)
{
    // A value that is absent, not a string, or only whitespace counts as missing.
    if (body.value(QLatin1String(key)).toString().trimmed().isEmpty())
        problems->append(QStringLiteral("%1 missing").arg(QLatin1String(key)));
}

void checkCommon(const QJsonObject &body, QStringList *problems)
{
    // The hash must be exactly 64 lower-case hex digits, so upper-case hex or any extra character
    // fails.
    static const QRegularExpression sha256Hex(QStringLiteral("^[0-9a-f]{64}$"));
    checkString(body, "app_version", problems);
    if (body.value(QLatin1String("platform")).toString() != QLatin1String("desktop"))
        problems->append(QStringLiteral("platform is not desktop"));
    if (!sha256Hex.match(body.value(QLatin1String("local_root_hash")).toString()).hasMatch())
        problems->append(QStringLiteral("local_root_hash is not lower-case SHA-256 hex"));
}

void checkCapabilities(const QJsonObject &body, const QStringList &extraFlags, QStringList *problems)
{
    const QJsonValue value = body.value(QLatin1String("capabilities"));
    if (!value.isObject()) {
        problems->append(QStringLiteral("capabilities missing"));
        return;
    }
    const QJsonObject capabilities = value.toObject();
    if (capabilities.value(QLatin1String("platform")).toString() != QLatin1String("desktop"))
        problems->append(QStringLiteral("capabilities.platform is not desktop"));
    for (const QString &flag : sharedCapabilityFlags() + extraFlags) {
        // The comparison is with QJsonValue(true), so 1 or "true" fails just as false or an absent
        // flag does.
        if (capabilities.value(flag) != QJsonValue(true))
            problems->append(QStringLiteral("capabilities.%1 is not true").arg(flag));
    }
    // usb_bridge may hold either bool value, unlike the flags above.
    if (!capabilities.value(QLatin1String("usb_bridge")).isBool())
        problems->append(QStringLiteral("capabilities.usb_bridge is not a bool"));
    // The expected count is every listed flag plus platform and usb_bridge. With the 16 shared
    // flags that is 18 members for activation and 21 for heartbeat. A mismatch catches extra
    // members that no other check names.
    const int expected = int(sharedCapabilityFlags().size() + extraFlags.size()) + 2;
    if (capabilities.size() != expected)
        problems->append(
            QStringLiteral("capabilities has %1 members, expected %2").arg(capabilities.size()).arg(expected));
}

} // namespace

QStringList activationBodyProblems(const QJsonObject &body)
{
    QStringList problems;
    checkCommon(body, &problems);
    checkString(body, "device_label", &problems);
    // The length is counted in UTF-16 units, so 121 of them is a problem.
    if (body.value(QLatin1String("device_label")).toString().size() > 120)
        problems.append(QStringLiteral("device_label longer than 120"));
    // Only the colons are counted: "a:b:c" passes and "a:b" fails.
    if (body.value(QLatin1String("install_fingerprint")).toString().count(QLatin1Char(':')) < 2)
        problems.append(QStringLiteral("install_fingerprint is not product:cpu:folder"));
    checkCapabilities(body, {}, &problems);
    return problems;
}

QStringList heartbeatBodyProblems(const QJsonObject &body)
{
    QStringList problems;
    checkCommon(body, &problems);
    const QString health = body.value(QLatin1String("helper_health")).toString();
    if (health != QLatin1String("available") && health != QLatin1String("missing"))
        problems.append(QStringLiteral("helper_health is neither available nor missing"));
    for (const char *key : {"pending_mirror_count", "mirror_queue_failed_count"}) {
        const QJsonValue count = body.value(QLatin1String(key));
        // A count must be a JSON number that is neither negative nor fractional, so 3 passes while
        // -1 and 2.5 fail.
        if (!count.isDouble() || count.toDouble() < 0 || count.toDouble() != double(count.toInteger()))
            problems.append(QStringLiteral("%1 is not a count").arg(QLatin1String(key)));
    }
    checkCapabilities(body,
                      {QStringLiteral("artifact_reveal_exact"), QStringLiteral("artifact_reveal_v2"),
                       QStringLiteral("artifact_reveal_cancel")},
                      &problems);
    return problems;
}
