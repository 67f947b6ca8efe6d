/*
 * Computes the stored-PIN folder and picks stored-PIN files out of a folder: folder() joins the
 * resolved base with "Orvane/HighRisk", and filesIn() keeps the listed names that
 * isStoredPinFileName() accepts.
 */
#include "storedpinfiles.h"

#include <QDir>
#include <QStandardPaths>

namespace StoredPinFiles {

namespace {

QString localAppDataFolder()
{
    // Trimmed first, so a variable of only spaces counts as unset.
    const QString variable = qEnvironmentVariable("LOCALAPPDATA").trimmed();
    if (!variable.isEmpty())
        return variable;
    const QString local = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return local.isEmpty() ? QDir::tempPath() : local;
}

}  // namespace

QString folder()
{
    return QDir::cleanPath(QDir(localAppDataFolder()).absoluteFilePath(QStringLiteral("Orvane/HighRisk")));
}

bool isStoredPinFileName(const QString &fileName)
{
    // Every test ignores case: "PIN.DPAPI" passes, while "Install-Nonce.dpapi" and
    // "a.Attempts.dpapi" do not.
    return fileName.endsWith(QLatin1String(kPinSuffix), Qt::CaseInsensitive)
           && fileName.compare(QLatin1String(kNonceFileName), Qt::CaseInsensitive) != 0
           && !fileName.endsWith(QLatin1String(kAttemptsSuffix), Qt::CaseInsensitive);
}

QStringList filesIn(const QString &folder)
{
    // Files without System leaves out FIFOs, sockets and devices; NoSymLinks leaves out links.
    const QDir directory(folder);
    QStringList files;
    for (const QString &name :
         directory.entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        // Paths are joined with the folder as given, so a relative folder gives relative paths.
        if (isStoredPinFileName(name))
            files.append(directory.filePath(name));
    }
    return files;
}

}  // namespace StoredPinFiles
