/*
 * Keeps a count of the stored PIN files in a folder fixed at construction, plus a last status
 * message, both exposed as notifying properties; clearing deletes the files one at a time,
 * recounts through refresh and reports the outcome as a user-facing message.
 */
#include "usb/runtimebridge.h"

#include "base/desktopactions.h"
#include "deployment.h"
#include "storedpinfiles.h"

#include <QDir>
#include <QFile>
#include <QUrl>

RuntimeBridge::RuntimeBridge(QObject *parent) : QObject(parent), m_folder(StoredPinFiles::folder())
{
    // Counts once at start so savedPinCount is right before any refresh call.
    refresh();
}

QString RuntimeBridge::version() const
{
    return QString::fromLatin1(Deployment::kApplicationVersion);
}

QString RuntimeBridge::qtVersion() const
{
    return QString::fromLatin1(qVersion());
}

void RuntimeBridge::refresh()
{
    const int count = QDir(m_folder).exists() ? int(StoredPinFiles::filesIn(m_folder).size()) : 0;
    // Emits only on a real change, so repeated refreshes stay quiet.
    if (count == m_savedPinCount)
        return;
    m_savedPinCount = count;
    emit savedPinStateChanged();
}

void RuntimeBridge::clearStoredPins()
{
    // With no folder the count is forced to zero and the signal sent even if it was already zero.
    if (!QDir(m_folder).exists()) {
        m_savedPinCount = 0;
        emit savedPinStateChanged();
        setLastMessage(QStringLiteral("Išsaugotų PIN nėra."));
        return;
    }
    int removed = 0;
    bool anyFailed = false;
    for (const QString &file : StoredPinFiles::filesIn(m_folder)) {
        if (QFile::remove(file))
            ++removed;
        else
            anyFailed = true;
    }
    // Recounted rather than reduced by removed, so files that could not be deleted still count.
    refresh();
    if (anyFailed)
        setLastMessage(QStringLiteral("Dalies išsaugotų PIN nepavyko pašalinti."));
    else if (removed > 0)
        setLastMessage(QStringLiteral("Išsaugoti PIN pašalinti: %1.").arg(removed));
    else
        setLastMessage(QStringLiteral("Išsaugotų PIN nėra."));
}

void RuntimeBridge::openStoredPinFolder()
{
    // A folder that cannot be made is still handed over: the file manager says what is wrong.
    QDir().mkpath(m_folder);
    DesktopActions::openUrl(QUrl::fromLocalFile(QDir(m_folder).absolutePath()));
}

void RuntimeBridge::setLastMessage(const QString &message)
{
    // An equal message is skipped, so the same outcome twice in a row does not notify again.
    if (message == m_lastMessage)
        return;
    m_lastMessage = message;
    emit lastMessageChanged();
}
