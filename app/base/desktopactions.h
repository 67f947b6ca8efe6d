#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

// What the bridge asks of the desktop itself: opening a file or folder with its default
// handler and the two file choosers. Each can be replaced (tests record the opened URLs and
// answer the choosers); an empty function restores the real one. GUI thread only.
class DesktopActions
{
public:
    using UrlOpener = std::function<bool(const QUrl &url)>;
    using FolderChooser = std::function<QString(const QString &caption, const QString &startFolder)>;
    using FilesChooser =
        std::function<QStringList(const QString &caption, const QString &startFolder, const QString &filter)>;

    // QDesktopServices::openUrl.
    static bool openUrl(const QUrl &url);
    // QFileDialog::getExistingDirectory without a parent, folders only.
    static QString chooseFolder(const QString &caption, const QString &startFolder);
    // QFileDialog::getOpenFileNames without a parent.
    static QStringList chooseFiles(const QString &caption, const QString &startFolder, const QString &filter);

    static void setUrlOpener(UrlOpener opener);
    static void setFolderChooser(FolderChooser chooser);
    static void setFilesChooser(FilesChooser chooser);
};
