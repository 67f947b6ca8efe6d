#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

// The update feed's manifest: one JSON object naming the newest installer, every field checked
// strictly by parseManifest. The readiness record of a verified installer has the same members
// and is read back with the same rules.
struct UpdateManifest
{
    QString version;             // stable semantic version, trimmed
    QString buildId;
    QString installerFileName;   // "OrvaneSignNextSetup-<version>.exe"
    QString installerUrlText;    // as the manifest wrote it
    QUrl installerUrl;
    qint64 installerSize = 0;    // 1 … kMaxInstallerSize
    QByteArray sha512;           // 64 raw bytes
    QString publisher;

    // The readiness record / manifest object for this manifest.
    QJsonObject toJson() const;

    static constexpr int kMaxManifestBytes = 65536;
    static constexpr qint64 kMaxInstallerSize = 536870912;
};

struct ManifestCheck
{
    bool ok = false;
    bool newer = false;          // the manifest's version is above the installed one
    UpdateManifest manifest;
    QString error;               // the first failed rule's message
};

// Checks the manifest bytes rule by rule and stops at the first rule that fails.
// `localFeedAllowed` lets a feed on localhost or 127.0.0.1 name a plain-http installer.
ManifestCheck parseManifest(const QByteArray &bytes, const QUrl &feedUrl, const QString &installedVersion,
                            bool localFeedAllowed);

// "scheme://host[:port]" with the scheme and host lower-cased and the port left out when it is
// the scheme's default; empty for a URL without scheme or host.
QString updateOriginOf(const QUrl &url);
// Scheme (ignoring case), host (ignoring case) and effective port all equal.
bool sameUpdateOrigin(const QUrl &a, const QUrl &b);
