#pragma once

#include <QString>
#include <QStringList>

// Finds the outside programs that ship beside the application (the USB/eID native host, the
// middleware tool). Places tried, first hit wins, with D the application's folder:
// D/name, D/mw/name, D/../mw/name, then the parent of D / name.
class ExecutableLocator
{
public:
    // The file name with the platform's executable suffix ("orvane-sign-native-host.exe" on
    // Windows, no suffix here).
    static QString executableName(const QString &baseName);
    // The four candidate paths for `name` under `applicationFolder`, in order.
    static QStringList candidates(const QString &applicationFolder, const QString &name);
    // First candidate that is a regular file, as an absolute path; empty when none is.
    static QString locateIn(const QString &applicationFolder, const QString &name);
    // locateIn the running application's folder, remembered for the life of the process
    // (a missing program is not looked for again).
    static QString locate(const QString &name);

    static constexpr const char *kNativeHostBaseName = "orvane-sign-native-host";
    static constexpr const char *kMiddlewareToolBaseName = "orvane-sign-mw-cli";
};
