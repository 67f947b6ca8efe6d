#pragma once

#include <functional>

class QProcess;

// The child processes the app starts (the native host, the diagnostics tool, the preview
// program, LibreOffice, osslsigncode) are owned: each runs in a process group of its own that
// ends with the thread that started it, is on the program's list of children from its start
// until it has finished (so that quitting ends it from any thread, ProgramExit), and is ended as
// a whole group, whatever it started itself: SIGTERM, then SIGKILL after a grace period.
//
// Threading: own() before the process starts, end() on the thread the QProcess lives in.
// Failure: a child that cannot be signalled has already ended; end() returns once QProcess has
// seen it end (or after the kill's own short wait).
class OwnedProcess
{
public:
    static constexpr int kEndGraceMs = 1000;

    // Makes `process` (not started yet) an owned child. `alsoInChild` runs in the child after
    // the owner's own setup, between fork and exec (async-signal-safe calls only).
    static void own(QProcess *process, std::function<void()> alsoInChild = {});
    // Ends an owned child and its group; a no-op for one that has ended, apart from ending
    // what it left behind in its group.
    static void end(QProcess *process, int graceMs = kEndGraceMs);
};
