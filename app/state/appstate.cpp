/*
 * Keeps the per-user settings and device credentials as one JSON object in memory. The constructor
 * reads it from device.json through load, and save writes it back whole. Getters fill in defaults
 * and normalize shapes as they read, so missing or malformed stored data still yields usable
 * values. Setters change the object and then call saveAndNotify. The device secret is stored
 * protected through SecretProtector, and its plain form is cached in two mutable members keyed by
 * the stored text.
 */
#include "state/appstate.h"

#include "deployment.h"
#include "privatefiles.h"
#include "secretprotector.h"
#include "state/signurlpolicy.h"

#include "base/namecut.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>

namespace {

// Used when activation data leave the app URL or API base blank; both are paths with no host.
const QLatin1String kDefaultAppUrl("/sign/app/documents/");
const QLatin1String kDefaultApiBase("/sign/api/v1/");
// Used when the stored deleted-folder name is empty after sanitizing.
const QLatin1String kDeletedFolderDefault("Istrinta");
const QLatin1String kMoveToDeleted("move_to_deleted_folder");

QString stringOr(const QJsonObject &object, const QString &key)
{
    return object.value(key).toString();
}

// A missing, null or non-object value becomes an empty object, so callers can read keys without
// checks.
QJsonObject objectOr(const QJsonValue &value)
{
    return value.isObject() ? value.toObject() : QJsonObject();
}

}  // namespace

// The result of load is not checked here. A missing or unreadable file leaves an empty state,
// which reads as not activated.
AppState::AppState(QObject *parent) : QObject(parent) { load(); }

// Falls back to a hidden folder in home when the platform reports no location, or only whitespace.
QString AppState::appStateDirectory()
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!location.trimmed().isEmpty())
        return location;
    return QDir::homePath() + QLatin1String("/.orvane-sign");
}

QString AppState::deviceFilePath() const { return appStateDirectory() + QLatin1String("/device.json"); }

QJsonObject AppState::activation() const { return objectOr(m_root.value(QLatin1String("activation"))); }

QString AppState::deviceId() const { return stringOr(activation(), QStringLiteral("deviceId")); }

// m_cachedProtected records which stored text m_cachedSecret belongs to, so a possibly slow
// unprotect runs once per stored value. A new stored value misses the cache and replaces it. A
// failed unprotect returns empty and leaves the cache alone, so the next call tries again.
QString AppState::deviceSecret() const
{
    const QString stored = stringOr(activation(), QStringLiteral("deviceSecretProtected"));
    if (stored.isEmpty())
        return QString();
    if (stored == m_cachedProtected)
        return m_cachedSecret;
    const QString plain = unprotectSecret(stored);
    if (plain.isEmpty())
        return QString();
    m_cachedProtected = stored;
    m_cachedSecret = plain;
    return plain;
}

// Needs all three: a device ID, a secret that can still be unprotected, and a workspace ID. A
// secret whose key is lost makes the device read as not activated.
bool AppState::isActivated() const
{
    return !deviceId().isEmpty() && !deviceSecret().isEmpty()
        && !stringOr(activation(), QStringLiteral("workspaceId")).isEmpty();
}

QString AppState::appUrl() const
{
    const QString url = stringOr(activation(), QStringLiteral("appUrl"));
    return url.isEmpty() ? QString(kDefaultAppUrl) : url;
}

QString AppState::defaultLocalRoot()
{
    // Falls back to home when there is no documents folder; nothing is created here.
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        documents = QDir::homePath();
    return QDir(documents).filePath(QStringLiteral("Orvane Sign"));
}

QString AppState::localRoot() const
{
    // A stored root that is blank after trimming counts as unset.
    const QString stored = m_root.value(QLatin1String("localRoot")).toString().trimmed();
    return stored.isEmpty() ? defaultLocalRoot() : stored;
}

QJsonArray AppState::visualPositions()
{
    return QJsonArray{QStringLiteral("top_left"), QStringLiteral("top_right"), QStringLiteral("bottom_left"),
                      QStringLiteral("bottom_right")};
}

// Starts from a full set of defaults and overlays every stored key, so unknown keys survive and
// missing ones get defaults. visual_position is then reset to "top_left" unless it is one of the
// four names; for example, "center" and the number 3 both become top_left. visual_positions is
// replaced by the full list unless it is an array.
QJsonObject AppState::normalizeSignerProfile(const QJsonObject &stored)
{
    QJsonObject profile{
        {QStringLiteral("bound"), false},
        {QStringLiteral("entity_profile_bound"), false},
        {QStringLiteral("display_name"), QString()},
        {QStringLiteral("email"), QString()},
        {QStringLiteral("phone_bound"), false},
        {QStringLiteral("qes_certificate_cached"), false},
        {QStringLiteral("visual_position"), QStringLiteral("top_left")},
        {QStringLiteral("visual_position_picked"), false},
        {QStringLiteral("visual_positions"), visualPositions()},
        {QStringLiteral("profile_bound_at"), QString()},
        {QStringLiteral("binding_source"), QString()},
    };
    for (auto it = stored.begin(); it != stored.end(); ++it)
        profile.insert(it.key(), it.value());
    const QJsonValue position = profile.value(QLatin1String("visual_position"));
    if (!position.isString() || !visualPositions().contains(position))
        profile.insert(QStringLiteral("visual_position"), QStringLiteral("top_left"));
    if (!profile.value(QLatin1String("visual_positions")).isArray())
        profile.insert(QStringLiteral("visual_positions"), visualPositions());
    return profile;
}

QJsonObject AppState::signerProfile() const
{
    return normalizeSignerProfile(objectOr(activation().value(QLatin1String("signerProfile"))));
}

// Trims, then replaces each forbidden character with "_": angle brackets, colon, double quote,
// either slash, pipe, question mark, asterisk and codes 0–31. The result is then handed to NameCut
// for trailing dots and spaces and an 80-character cut. Example: " a:b " becomes "a_b" before
// NameCut.
QString AppState::sanitizeFolderName(const QString &name)
{
    static const QRegularExpression forbidden(QStringLiteral("[<>:\"/\\\\|?*\\x00-\\x1F]"));
    QString result = name.trimmed();
    result.replace(forbidden, QStringLiteral("_"));
    NameCut::chopTrailingDotsAndSpaces(&result);
    return NameCut::cut(result, 80);
}

// An unknown or missing action becomes move_to_deleted_folder. The folder name is sanitized, and
// the default is used if it ends up empty. groupDeletedByMonth keeps a stored boolean and
// otherwise is true, so the string "false" yields true.
QJsonObject AppState::normalizeDeleteSettings(const QJsonValue &storedValue)
{
    const QJsonObject stored = objectOr(storedValue);
    const QString action = stored.value(QLatin1String("deletedFileAction")).toString();
    const bool knownAction = action == QLatin1String("delete_permanently") || action == QLatin1String("keep_local_files")
        || action == kMoveToDeleted;
    QString folder = sanitizeFolderName(stored.value(QLatin1String("deletedFolderName")).toString());
    if (folder.isEmpty())
        folder = kDeletedFolderDefault;
    const QJsonValue group = stored.value(QLatin1String("groupDeletedByMonth"));
    return QJsonObject{
        {QStringLiteral("deletedFileAction"), knownAction ? action : QString(kMoveToDeleted)},
        {QStringLiteral("deletedFolderName"), folder},
        {QStringLiteral("groupDeletedByMonth"), group.isBool() ? group.toBool() : true},
    };
}

// setLocalDeleteSettings stores the object as given; normalization happens here on every read.
QJsonObject AppState::localDeleteSettings() const
{
    return normalizeDeleteSettings(m_root.value(QLatin1String("localDeleteSettings")));
}

// Anything other than exactly "dark", including a missing value, reads as light.
QString AppState::theme() const
{
    return m_root.value(QLatin1String("theme")).toString() == QLatin1String("dark") ? QStringLiteral("dark")
                                                                                   : QStringLiteral("light");
}

QJsonObject AppState::statusObject(const QJsonObject &runtimeInfo) const
{
    const QJsonValue license = activation().value(QLatin1String("license"));
    // A missing or null key takes the fallback. A present value that is not a boolean also ends up
    // at the fallback, through toBool(fallback).
    auto runtimeBool = [&](const char *key, bool fallback) {
        const QJsonValue value = runtimeInfo.value(QLatin1String(key));
        return value.isUndefined() || value.isNull() ? fallback : value.toBool(fallback);
    };
    // Any value that is not a string, numbers included, takes the fallback.
    auto runtimeString = [&](const char *key, const QString &fallback) {
        const QJsonValue value = runtimeInfo.value(QLatin1String(key));
        return value.isString() ? value.toString() : fallback;
    };
    return QJsonObject{
        {QStringLiteral("version"), QString::fromLatin1(Deployment::kApplicationVersion)},
        {QStringLiteral("activated"), isActivated()},
        {QStringLiteral("localRoot"), localRoot()},
        {QStringLiteral("theme"), theme()},
        {QStringLiteral("license"), objectOr(license)},
        {QStringLiteral("signerProfile"), signerProfile()},
        {QStringLiteral("helperAvailable"), runtimeBool("helperAvailable", true)},
        {QStringLiteral("helperBackgroundRunning"), runtimeBool("helperBackgroundRunning", false)},
        {QStringLiteral("helperRuntime"), runtimeString("helperRuntime", QStringLiteral("next"))},
        {QStringLiteral("helperRuntimeVersion"), runtimeString("helperRuntimeVersion", QString())},
        {QStringLiteral("helperRuntimePath"), runtimeString("helperRuntimePath", QString())},
        {QStringLiteral("usbSignBatchNative"), runtimeBool("usbSignBatchNative", false)},
    };
}

void AppState::applyActivation(const QJsonObject &response, const QString &localRootPath)
{
    applyActivation(response, localRootPath, protectSecret(response.value(QLatin1String("device_secret")).toString()));
}

void AppState::applyActivation(const QJsonObject &response, const QString &localRootPath,
                               const QString &protectedSecret)
{
    auto nonEmptyOr = [&](const char *key, const QString &fallback) {
        const QString value = response.value(QLatin1String(key)).toString();
        return value.isEmpty() ? fallback : value;
    };
    // The secret is known here: it is never unprotected again in this run.
    m_cachedProtected = protectedSecret;
    m_cachedSecret = response.value(QLatin1String("device_secret")).toString();
    // The activation object is rebuilt from the response alone, so no field of an earlier
    // activation survives. Blank app_url and api_base take the defaults, and the signer profile is
    // normalized before storing.
    QJsonObject activationObject{
        {QStringLiteral("deviceId"), response.value(QLatin1String("device_id")).toString()},
        {QStringLiteral("deviceSecretProtected"), protectedSecret},
        {QStringLiteral("workspaceId"), response.value(QLatin1String("workspace_id")).toString()},
        {QStringLiteral("appUrl"), nonEmptyOr("app_url", kDefaultAppUrl)},
        {QStringLiteral("apiBase"), nonEmptyOr("api_base", kDefaultApiBase)},
        {QStringLiteral("license"), objectOr(response.value(QLatin1String("license")))},
        {QStringLiteral("signerProfile"), normalizeSignerProfile(objectOr(response.value(QLatin1String("signer_profile"))))},
    };
    m_root.insert(QStringLiteral("activation"), activationObject);
    // An explicit root wins. Otherwise a root is written only when none is stored, so activating
    // again keeps a folder already chosen. setLocalRoot also saves and notifies, so this path can
    // save and emit changed() twice.
    if (!localRootPath.trimmed().isEmpty())
        setLocalRoot(localRootPath);
    else if (m_root.value(QLatin1String("localRoot")).toString().trimmed().isEmpty())
        setLocalRoot(defaultLocalRoot());
    ensureLocalRoot();
    saveAndNotify();
}

// A blank path stores nothing but still creates the current root and saves. Native separators are
// stored as forward slashes.
void AppState::setLocalRoot(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (!trimmed.isEmpty())
        m_root.insert(QStringLiteral("localRoot"), QDir::fromNativeSeparators(trimmed));
    ensureLocalRoot();
    saveAndNotify();
}

void AppState::setLocalDeleteSettings(const QJsonObject &settings)
{
    m_root.insert(QStringLiteral("localDeleteSettings"), settings);
    saveAndNotify();
}

// A name outside the four positions returns without saving. A valid one also sets
// visual_position_picked and rewrites the full list into the profile.
void AppState::setVisualPosition(const QString &position)
{
    if (!visualPositions().contains(QJsonValue(position)))
        return;
    // Starts from the normalized profile, so defaults filled in by normalization are written to
    // disk too.
    QJsonObject profile = signerProfile();
    profile.insert(QStringLiteral("visual_position"), position);
    profile.insert(QStringLiteral("visual_position_picked"), true);
    profile.insert(QStringLiteral("visual_positions"), visualPositions());
    QJsonObject activationObject = activation();
    activationObject.insert(QStringLiteral("signerProfile"), profile);
    m_root.insert(QStringLiteral("activation"), activationObject);
    saveAndNotify();
}

void AppState::setTheme(const QString &theme)
{
    m_root.insert(QStringLiteral("theme"), theme == QLatin1String("dark") ? QStringLiteral("dark") : QStringLiteral("light"));
    saveAndNotify();
}

// Succeeds if the root is already a directory or mkpath creates it along with its parents; error
// is filled only on failure.
bool AppState::ensureLocalRoot(QString *error) const
{
    const QString root = localRoot();
    if (QFileInfo(root).isDir() || QDir().mkpath(root))
        return true;
    if (error)
        *error = QStringLiteral("Could not create local root: %1").arg(root);
    return false;
}

void AppState::removeStaleTemporaries() const
{
    // A save killed half-way leaves its temporary file ("device.json.XXXXXX") behind; one
    // older than a minute belongs to no save still running, in this process or another.
    const QFileInfo device(deviceFilePath());
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-60);
    const QFileInfoList leftovers = QDir(device.absolutePath())
                                        .entryInfoList({device.fileName() + QStringLiteral(".??????")},
                                                       QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo &leftover : leftovers) {
        // Both sides are compared in UTC, against a cutoff 60 seconds back.
        if (leftover.lastModified().toUTC() < cutoff)
            QFile::remove(leftover.absoluteFilePath());
    }
}

// State is cleared before reading, so any failure leaves an empty object rather than earlier data.
// A missing file counts as success.
bool AppState::load(QString *error)
{
    m_root = QJsonObject();
    removeStaleTemporaries();
    QFile file(deviceFilePath());
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // A file that parses but holds an array or scalar is rejected as well.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        if (error)
            *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                   : QStringLiteral("device.json is not an object");
        return false;
    }
    m_root = document.object();
    return true;
}

bool AppState::save(QString *error)
{
    const QString path = deviceFilePath();
    PrivateFiles::ensureFolder(QFileInfo(path).absolutePath());
    // Written through a temporary file and an atomic rename: an interrupted direct write
    // would lose the device credentials.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // PrivateFiles::restrict is called on the open file before any content is written into it.
    PrivateFiles::restrict(file);
    // The whole object is written on every save; there is no partial update.
    file.write(QJsonDocument(m_root).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

void AppState::saveAndNotify()
{
    // The save result is not checked, so changed() is emitted and listeners see the in-memory
    // state even when the write failed.
    save();
    emit changed();
}

// Returns "dpapi:" plus the base64 of the protector's blob when one comes back. Otherwise it
// returns "plain:" plus the base64 of the UTF-8 bytes; for example, "ab" with no keeper gives
// "plain:YWI=". An empty secret becomes "plain:" with no warning.
QString AppState::protectSecret(const QString &secret)
{
    const QByteArray plain = secret.toUtf8();
    const QByteArray blob = SecretProtector::protect(plain);
    if (!blob.isEmpty())
        return QStringLiteral("dpapi:") + QString::fromLatin1(blob.toBase64());
    if (!plain.isEmpty())
        qWarning("Orvane Sign: no key keeper could protect the device secret; it is stored unencrypted in the "
                 "private device file.");
    return QStringLiteral("plain:") + QString::fromLatin1(plain.toBase64());
}

// The prefix selects the path. An unknown prefix, or a blob that cannot be unprotected, gives an
// empty string, which deviceSecret treats as no secret.
QString AppState::unprotectSecret(const QString &protectedText)
{
    if (protectedText.startsWith(QLatin1String("plain:")))
        return QString::fromUtf8(QByteArray::fromBase64(protectedText.mid(6).toLatin1()));
    if (protectedText.startsWith(QLatin1String("dpapi:"))) {
        bool ok = false;
        const QByteArray plain = SecretProtector::unprotect(QByteArray::fromBase64(protectedText.mid(6).toLatin1()), &ok);
        return ok ? QString::fromUtf8(plain) : QString();
    }
    return QString();
}
