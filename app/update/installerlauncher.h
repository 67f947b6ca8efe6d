#pragma once

#include <QString>

// Starts a verified installer as a detached process with no arguments and the installer's
// folder as working directory, and says whether the system will ask the user to confirm it.
//
// `verifiedDescriptor` is the descriptor the last digest and signature check read: the
// installer starts only while its path still names that very file.
//
// Windows: the check's handle denies writers and deletion, so the path cannot be given to
// another file; the installer starts through ShellExecuteExW with the "open" verb (not
// CreateProcess, which refuses an installer that asks for elevation with
// ERROR_ELEVATION_REQUIRED), so the installer's UAC prompt appears. Linux
// (installerlauncher_linux.cpp): the path's device and inode must still be the descriptor's,
// then QProcess::startDetached, which fails for a file this system cannot execute (a Windows
// installer without a loader for it). No elevation prompt follows.
//
// Threading: GUI thread. Fails by returning false.
namespace InstallerLauncher {

bool startDetached(const QString &installerPath, int verifiedDescriptor);
// Whether the system shows its own elevation prompt when the installer starts.
bool showsElevationPrompt();

}  // namespace InstallerLauncher
