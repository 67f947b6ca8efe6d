#pragma once
// The local root as one LocalStore sees it: the folder the settings name, the same folder
// resolved as every path check judges paths, the delete settings that place files in it, and
// the MIME type of a file found there.
//
// Used on its store's thread; reads AppState, which is that thread's too. Only
// ensureFolderInside fails, by throwing orvane::Failure with a code.

#include <QJsonObject>
#include <QMimeDatabase>
#include <QString>

class AppState;

class LocalRoot
{
public:
    explicit LocalRoot(AppState *appState) : m_appState(appState) {}

    // The local root as the settings name it, and resolved (links followed, absolute).
    QString configured() const;
    QString resolved() const;
    // The folder deleted files move to, at the top of the root ("Istrinta" unless set).
    QString deletedFolderName() const;
    QJsonObject deleteSettings() const;
    QString mimeTypeOf(const QString &path) const;

    // Creates a folder for a file the store writes, refusing one that leads out of the root
    // through a link (ORVANE_SIGN_PATH_OUTSIDE_ROOT); a folder the file system will not make
    // throws `notMadeCode`, the calling operation's own failure.
    static void ensureFolderInside(const QString &root, const QString &folder, const char *notMadeCode);

private:
    AppState *m_appState;
    QMimeDatabase m_mimeDatabase;
};
