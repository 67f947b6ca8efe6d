// LocalRoot: the root folder and the settings that place files in it.
#include "store/localroot.h"
#include "store/localpathrules.h"

#include "state/appstate.h"
#include "failure.h"

#include <QDir>
#include <QFileInfo>

QString LocalRoot::configured() const { return m_appState ? m_appState->localRoot() : QString(); }

QString LocalRoot::resolved() const
{
    // Paths are judged after resolution: a root reached through a link is its target, so a
    // file dropped by its real path and the same file scanned through the link are one.
    const QString root = configured();
    if (root.trimmed().isEmpty())
        return root;
    const QString canonical = QFileInfo(root).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(root).absoluteFilePath()) : canonical;
}

QString LocalRoot::deletedFolderName() const
{
    const QString name = deleteSettings().value(QLatin1String("deletedFolderName")).toString();
    return name.trimmed().isEmpty() ? QStringLiteral("Istrinta") : name;
}

QJsonObject LocalRoot::deleteSettings() const { return m_appState ? m_appState->localDeleteSettings() : QJsonObject(); }

QString LocalRoot::mimeTypeOf(const QString &path) const { return m_mimeDatabase.mimeTypeForFile(path).name(); }

void LocalRoot::ensureFolderInside(const QString &root, const QString &folder, const char *notMadeCode)
{
    // A linked "Originalai" or "Istrinta" leading out is an escape; a plain file in its place or
    // a read-only root is the operation's own failure, not an escape.
    switch (LocalPathRules::makeFolderInside(root, folder)) {
    case LocalPathRules::FolderOutcome::Made:
        return;
    case LocalPathRules::FolderOutcome::OutsideRoot:
        throw orvane::Failure("ORVANE_SIGN_PATH_OUTSIDE_ROOT");
    case LocalPathRules::FolderOutcome::NotMade:
        throw orvane::Failure(notMadeCode);
    }
}
