/*
 * Resolves the stored-PIN folder: LOCALAPPDATA, else the app-local data location, else the
 * temporary folder, each joined with "Orvane/HighRisk".
 */
#include "storedpinfolder.h"

#include <QDir>
#include <QStandardPaths>

namespace StoredPinFolder {

QString path()
{
    QString base = QString::fromLocal8Bit(qgetenv("LOCALAPPDATA")).trimmed();
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    return QDir::cleanPath(QDir(base).absoluteFilePath(QStringLiteral("Orvane/HighRisk")));
}

}  // namespace StoredPinFolder
