#pragma once
// What the updater tests share: an in-process stand-in publishing a signed installer, the
// environment that points the updater at it, and small waits and file listings.

#include "standinserver.h"
#include "update/highestversionrecord.h"
#include "update/updatemanager.h"

#include <QDir>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

namespace UpdateTesting {

inline const QString kInstallerName = QStringLiteral("OrvaneSignNextSetup-0.3.0.exe");
inline const QString kInstallerPrefix = QStringLiteral("/downloads/sign/desktop/win/next/stable/OrvaneSignNextSetup");

// Starts the stand-in, publishes a valid installer of about `size` bytes and sets the local
// feed environment (flag, feed URL, test root).
inline bool startFeed(StandinServer &server, const QString &folder, qint64 size, QString *error)
{
    if (!server.listen(0) || !server.setUpdateFolder(folder)
        || !server.publishUpdate(QStringLiteral("valid"), QStringLiteral("0.3.0"), size, error))
        return false;
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED", "1");
    qputenv("ORVANE_SIGN_UPDATE_FEED_URL", (server.origin() + StandinServer::updateFeedPath()).toUtf8());
    qputenv("ORVANE_SIGN_UPDATE_TEST_ROOT", server.updateTestRoot().toUtf8());
    return true;
}

// Names in the updates folder, sorted.
inline QStringList updateFiles()
{
    return QDir(UpdateManager::updatesDirectory()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Empties the updates folder and forgets the highest version seen.
inline void clearUpdates()
{
    QDir folder(UpdateManager::updatesDirectory());
    folder.removeRecursively();
    QFile::remove(HighestVersionRecord::path());
}

// The distinct states the manager went through, in order.
inline QStringList statesSeen(const QSignalSpy &spy)
{
    QStringList states;
    for (const QList<QVariant> &call : spy) {
        const QString state = call.at(0).toJsonObject().value(QLatin1String("state")).toString();
        if (states.isEmpty() || states.last() != state)
            states << state;
    }
    return states;
}

inline QStringList messagesSeen(const QSignalSpy &spy)
{
    QStringList messages;
    for (const QList<QVariant> &call : spy) {
        const QString message = call.at(0).toJsonObject().value(QLatin1String("message")).toString();
        if (messages.isEmpty() || messages.last() != message)
            messages << message;
    }
    return messages;
}

inline bool isSettled(const QString &state)
{
    return state != QLatin1String("checking") && state != QLatin1String("downloading")
        && state != QLatin1String("verifying");
}

inline bool waitSettled(const UpdateManager &manager, int ms)
{
    return QTest::qWaitFor([&] { return isSettled(manager.state()); }, ms);
}

}  // namespace UpdateTesting
