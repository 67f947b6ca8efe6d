/*
 * Asks the session bus's FileManager1 service to show the file selected, waiting up to
 * kFileManagerTimeoutMs. When that fails, it opens the containing folder through a replaceable
 * opener guarded by a mutex. The result says which of the two worked, and the D-Bus error text of
 * the selection is kept even when the folder opens.
 */
#include "store/filereveal.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMutex>
#include <QStringList>

namespace {

QMutex g_openerLock;
FileReveal::UrlOpener g_opener;

// The opener is copied under the lock and called after the lock is released, so a slow opener does
// not block setUrlOpener.
bool openFolder(const QUrl &url)
{
    FileReveal::UrlOpener opener;
    {
        QMutexLocker lock(&g_openerLock);
        opener = g_opener;
    }
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

// Asks the file manager on the session bus to open the folder with the file selected; on
// failure `error` says why (the D-Bus error's name and text).
bool showItemSelected(const QString &absolutePath, QString *error)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        *error = QStringLiteral("No D-Bus session bus: %1").arg(bus.lastError().message());
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id, here empty.
    call << QStringList{QUrl::fromLocalFile(absolutePath).toString(QUrl::FullyEncoded)} << QString();
    const QDBusMessage reply = bus.call(call, QDBus::Block, FileReveal::kFileManagerTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    *error = QStringLiteral("%1: %2").arg(reply.errorName(), reply.errorMessage());
    return false;
}

}  // namespace

void FileReveal::setUrlOpener(UrlOpener opener)
{
    QMutexLocker lock(&g_openerLock);
    g_opener = std::move(opener);
}

FileReveal::Result FileReveal::reveal(const QString &path)
{
    Result result;
    const QFileInfo file(path);
    // An empty path, a non-file or an empty file fails before any bus call.
    if (path.isEmpty() || !file.isFile() || file.size() < 1) {
        result.error = QStringLiteral("ORVANE_SIGN_LOCAL_ARTIFACT_NOT_AVAILABLE");
        result.message = QStringLiteral("The exact local artifact is not available.");
        return result;
    }
    const QString absolute = file.absoluteFilePath();
    if (showItemSelected(absolute, &result.nativeErrorText)) {
        result.ok = true;
        result.selected = true;
        return result;
    }
    // Set before the fallback, so a folder opened without selection still reports kSelectionFailed
    // along with the D-Bus error text.
    result.nativeError = kSelectionFailed;
    if (openFolder(QUrl::fromLocalFile(file.absolutePath()))) {
        result.ok = true;
        return result;
    }
    result.error = QStringLiteral("ORVANE_SIGN_LOCAL_ARTIFACT_REVEAL_FAILED");
    result.message = QStringLiteral("%1 failed with native error 0x%2.")
                         .arg(QStringLiteral("Windows artifact reveal"))
                         .arg(result.nativeError, 8, 16, QLatin1Char('0'));
    return result;
}
