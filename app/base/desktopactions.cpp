/*
 * Routes each desktop action through a replaceable function stored in this file's globals. When a
 * function is set, it answers; otherwise the Qt desktop service or file dialog does. The setters
 * move the function in, so passing an empty one brings back the Qt call.
 */
#include "base/desktopactions.h"

#include <QDesktopServices>
#include <QFileDialog>

namespace {

// These start empty, so the real Qt calls run until a replacement is set.
DesktopActions::UrlOpener g_urlOpener;
DesktopActions::FolderChooser g_folderChooser;
DesktopActions::FilesChooser g_filesChooser;

} // namespace

bool DesktopActions::openUrl(const QUrl &url)
{
    return g_urlOpener ? g_urlOpener(url) : QDesktopServices::openUrl(url);
}

QString DesktopActions::chooseFolder(const QString &caption, const QString &startFolder)
{
    if (g_folderChooser)
        return g_folderChooser(caption, startFolder);
    return QFileDialog::getExistingDirectory(nullptr, caption, startFolder, QFileDialog::ShowDirsOnly);
}

QStringList DesktopActions::chooseFiles(const QString &caption, const QString &startFolder, const QString &filter)
{
    if (g_filesChooser)
        return g_filesChooser(caption, startFolder, filter);
    return QFileDialog::getOpenFileNames(nullptr, caption, startFolder, filter);
}

void DesktopActions::setUrlOpener(UrlOpener opener)
{
    g_urlOpener = std::move(opener);
}
void DesktopActions::setFolderChooser(FolderChooser chooser)
{
    g_folderChooser = std::move(chooser);
}
void DesktopActions::setFilesChooser(FilesChooser chooser)
{
    g_filesChooser = std::move(chooser);
}
