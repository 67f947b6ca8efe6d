/*
 * Lets a later launch pass its request to the instance already running for the same user, using
 * text files in a per-user commands folder. The later launch calls writeHandoffCommand. It
 * atomically writes a trimmed link, or the word "show", into a file whose name holds a UTC
 * timestamp and the process ID. The running instance calls processHandoffCommands on each sweep.
 * That call drops files older than kStaleSeconds, and reads, deletes and dispatches the rest in
 * name order. Every step appends a line to a log beside the lock file, with links redacted.
 */
#include "shell/singleinstance.h"

#include "privatefiles.h"

#include "shell/signappwindow.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace SingleInstance {

// Uses the LOCALAPPDATA environment variable when it is set and not blank. Otherwise it uses the
// platform's application-local data folder, and failing that a folder under the temp directory.
// The folder is made absolute and passed to PrivateFiles::ensureFolder on every call, so callers
// can write into it at once.
QString appDataDirectory()
{
    QString path;
    const QString local = QString::fromLocal8Bit(qgetenv("LOCALAPPDATA")).trimmed();
    if (!local.isEmpty()) {
        path = QDir(local).filePath(QStringLiteral("Orvane Sign Next/app"));
    } else {
        path = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        if (path.isEmpty())
            path = QDir(QDir::tempPath()).filePath(QStringLiteral("Orvane Sign Next/app"));
    }
    path = QDir(path).absolutePath();
    PrivateFiles::ensureFolder(path);
    return path;
}

QString commandsDirectory()
{
    const QString path = QDir(appDataDirectory()).filePath(QStringLiteral("commands"));
    PrivateFiles::ensureFolder(path);
    return path;
}

// Only builds the path; nothing here creates or locks the file.
QString lockFilePath() { return QDir(appDataDirectory()).filePath(QStringLiteral("orvane-sign-app.lock")); }

QString logFilePath() { return QDir(appDataDirectory()).filePath(QStringLiteral("logs/single-instance.log")); }

void appendSingleInstanceLog(const QString &message)
{
    const QString path = logFilePath();
    // The logs subfolder is made first, since opening a file does not create its parent folders.
    PrivateFiles::ensureFolder(QFileInfo(path).absolutePath());
    QFile file(path);
    // Logging is best effort: if the log cannot be opened, the message is dropped and the caller
    // is not told.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    PrivateFiles::restrict(file);
    const QString line = QStringLiteral("%1 %2\n")
                             .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), message);
    file.write(line.toUtf8());
}

// A case-insensitive prefix test only, so "ORVANESIGN:x" passes and " orvanesign:x" does not;
// callers trim first.
bool isProtocolLink(const QString &text) { return text.startsWith(QLatin1String("orvanesign:"), Qt::CaseInsensitive); }

QString redactProtocolUrl(const QString &text)
{
    // Anything that carries a link at all is redacted whole: a leading space, a "URL:" prefix
    // or quotes around it must not let an activation code through to the log.
    return text.contains(QLatin1String("orvanesign:"), Qt::CaseInsensitive)
        ? QStringLiteral("orvanesign://activate?<redacted>")
        : text;
}

bool writeHandoffCommand(const QString &protocolLink)
{
    // An empty argument becomes "show". Any other text is written trimmed, and the reader treats
    // any non-empty text that is not a link as show as well.
    const QString command = protocolLink.isEmpty() ? QStringLiteral("show") : protocolLink.trimmed();
    // The 17-digit millisecond UTC stamp makes name order follow write time. The PID keeps two
    // launches in the same millisecond from writing the same name.
    const QString name = QStringLiteral("command-%1-%2.txt")
                             .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmsszzz")))
                             .arg(QCoreApplication::applicationPid());
    // QSaveFile writes to a temporary file and renames it on commit. The reader therefore finds a
    // command only under its final name, complete.
    QSaveFile file(QDir(commandsDirectory()).filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        appendSingleInstanceLog(QStringLiteral("handoff write failed: %1").arg(file.errorString()));
        return false;
    }
    PrivateFiles::restrict(file);
    file.write(command.toUtf8());
    file.write("\n");
    const bool committed = file.commit();
    // The command is passed through redactProtocolUrl, so an activation code never reaches the
    // log.
    appendSingleInstanceLog(QStringLiteral("handoff write %1: %2")
                                .arg(redactProtocolUrl(command), committed ? QStringLiteral("ok") : QStringLiteral("failed")));
    return committed;
}

void processHandoffCommands(SignAppWindow *window)
{
    // The window pointer is captured as is and must stay valid for the whole sweep.
    processHandoffCommands([window](const QString &link) { window->handleProtocolUrl(link); },
                           [window] { window->showFromTray(); });
}

void processHandoffCommands(const std::function<void(const QString &)> &onProtocolLink,
                            const std::function<void()> &onShow)
{
    QDir directory(commandsDirectory());
    // Unreadable files are listed too, so that they are removed once stale instead of
    // staying in the folder for ever.
    const QFileInfoList entries = directory.entryInfoList({QStringLiteral("command-*.txt")}, QDir::Files, QDir::Name);
    const QDateTime now = QDateTime::currentDateTime();
    for (const QFileInfo &entry : entries) {
        // A file last modified more than kStaleSeconds (300) before this sweep is deleted unread,
        // so a long-past launch is not replayed. At 301 seconds it is removed; at 300 it still
        // runs.
        if (entry.lastModified().secsTo(now) > kStaleSeconds) {
            QFile::remove(entry.absoluteFilePath());
            continue;
        }
        QFile file(entry.absoluteFilePath());
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;  // retried on the next sweep, removed once stale
        const QString text = QString::fromUtf8(file.readAll()).trimmed();
        file.close();
        // The file is removed before its handler runs, so a handler that starts another sweep does
        // not see the same command again.
        file.remove();
        // A link goes to onProtocolLink untouched. Any other non-empty text calls onShow. An empty
        // file is consumed and ignored.
        if (isProtocolLink(text)) {
            appendSingleInstanceLog(QStringLiteral("handoff received protocol"));
            onProtocolLink(text);
        } else if (!text.isEmpty()) {
            appendSingleInstanceLog(QStringLiteral("handoff received show"));
            onShow();
        }
    }
}

}  // namespace SingleInstance
