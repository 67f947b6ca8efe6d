/*
 * Gives the stored-PIN folder and the file-name test: the base is LOCALAPPDATA when non-blank,
 * else Qt's generic data location, else the temporary folder.
 */
#include "storedpins.h"

#include <QDir>
#include <QStandardPaths>

namespace StoredPins {

namespace {

QString localAppDataFolder()
{
    const QString variable = qEnvironmentVariable("LOCALAPPDATA").trimmed();
    if (!variable.isEmpty())
        return variable;
    const QString generic = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return generic.isEmpty() ? QDir::tempPath() : generic;
}

}  // namespace

QString folder()
{
    // The base is joined with the names but neither cleaned nor made absolute, so a relative base
    // stays relative.
    return QDir(localAppDataFolder()).filePath(QStringLiteral("Orvane/HighRisk"));
}

bool isStoredPinFileName(const QString &fileName)
{
    return fileName.endsWith(QLatin1String(kPinSuffix), Qt::CaseInsensitive)
           && fileName.compare(QLatin1String(kNonceFileName), Qt::CaseInsensitive) != 0
           && !fileName.endsWith(QLatin1String(kAttemptsSuffix), Qt::CaseInsensitive);
}

}  // namespace StoredPins
