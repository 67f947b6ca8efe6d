#pragma once

#include <QString>

// Starts a verified installer as a detached process with no arguments and the installer's
// folder as working directory.
//
// Windows: ShellExecuteExW with the "open" verb (not CreateProcess, which refuses an
// installer that asks for elevation with ERROR_ELEVATION_REQUIRED), so the installer's UAC
// prompt appears. Linux (installerlauncher_linux.cpp): QProcess::startDetached, which fails for
// a file this system cannot execute (a Windows installer without a loader for it).
namespace InstallerLauncher {

bool startDetached(const QString &installerPath);

}  // namespace InstallerLauncher
