#pragma once

#include <QDeadlineTimer>

class QFutureWatcherBase;

// The program's quit as every part of the app sees it. Once begun (the tray's "Išeiti",
// SIGTERM, SIGINT or SIGHUP, an installer start), every running call gives up at its next check
// (network waits, PDF-tool job polls, reconciles, native host calls, diagnostics) and every child
// process on the program's list gets SIGTERM at once; the owners of those children see them end
// and reap them. Whatever still runs gets until deadline() to finish; past it the process ends
// without waiting for it. A quit that has begun runs to its end.
//
// Threading: begin() from the GUI thread; the rest from any thread. Failure: none.
namespace ProgramExit {

// How long the calls and children still running may take to end once the quit has begun;
// the whole quit stays within 3 s.
constexpr int kWindDownMs = 2000;

void begin();
bool isUnderway();
// The end of the wind-down; forever while no quit has begun.
QDeadlineTimer deadline();
// What is left of the wind-down in milliseconds; -1 while no quit has begun.
qint64 remainingMs();

// Waits for a worker's run to end: without a limit while no quit has begun, else until the
// wind-down's deadline (a run stuck past it is left to the end of the process).
void waitForRun(QFutureWatcherBase &run);

// Tests run several quits in one process.
void resetForTesting();

}  // namespace ProgramExit
