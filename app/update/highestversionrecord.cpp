/*
 * Keeps the highest recorded version in a small JSON file: load() reads and validates it, and
 * raise() writes a new one only when the new version is above what load() returns.
 */
#include "update/highestversionrecord.h"

#include "update/semanticversion.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

const QLatin1String kFileName("update-versions.json");
constexpr qint64 kMaxFileBytes = 4096;

}  // namespace

namespace HighestVersionRecord {

QString path()
{
    // Empty when Qt finds no writable application data location; load() and raise() then read and
    // write nothing.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (base.isEmpty())
        return QString();
    return QDir(base).filePath(kFileName);
}

QString load()
{
    QFile file(path());
    if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly))
        return QString();
    // Reads one byte past the limit so an oversized file can be told apart and rejected.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    const QString version = object.value(QLatin1String("highestVersion")).toString();
    // Invalid JSON gives an empty object, so its schemaVersion reads as 0 and the file counts as
    // malformed.
    if (bytes.size() > kMaxFileBytes || object.value(QLatin1String("schemaVersion")).toInt() != 1
        || !SemanticVersion::parse(version).isValid()) {
        qWarning("Orvane Sign updater: %s is malformed and is ignored", qUtf8Printable(file.fileName()));
        return QString();
    }
    return version;
}

bool raise(const QString &version, QString *error)
{
    const SemanticVersion wanted = SemanticVersion::parse(version);
    if (!wanted.isValid()) {
        if (error)
            *error = QStringLiteral("not a semantic version");
        return false;
    }
    // Nothing is written when the recorded version is equal or higher; raising to the same version
    // returns true.
    if (SemanticVersion::compare(SemanticVersion::parse(load()), wanted) >= 0)
        return true;
    const QString target = path();
    if (target.isEmpty() || !QDir().mkpath(QFileInfo(target).absolutePath())) {
        if (error)
            *error = QStringLiteral("the application data folder is unavailable");
        return false;
    }
    QSaveFile file(target);
    const QByteArray bytes =
        QJsonDocument(QJsonObject{{QStringLiteral("schemaVersion"), 1}, {QStringLiteral("highestVersion"), version}})
            .toJson(QJsonDocument::Compact);
    // QSaveFile writes a temporary file and commit() renames it over the target, so a failed write
    // leaves the old file as it was.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
        || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

}  // namespace HighestVersionRecord
