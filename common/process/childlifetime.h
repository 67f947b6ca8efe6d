#pragma once
// How long child processes live. Every child a program of ours starts has an owner that ends it,
// and ends by itself when that owner goes away:
//  - the child's side: endWithParent() asks the system for SIGTERM when the parent goes (a
//    backstop: a caller that hangs up its pipe is noticed first), isPipeOrSocket() tells whether
//    standard input can hang up at all;
//  - the owner's side: prepareOwnedChild() (between fork and exec) puts a child into a process
//    group of its own, so that it is ended with everything it started (LibreOffice's launcher
//    and its office process, a native host and its PIN prompt); endGroup() and endChild() end
//    one with SIGTERM and, after a grace period, SIGKILL;
//  - the program's running children, tracked so that quitting can end all of them at once from
//    any thread, whichever thread owns each one;
//  - the termination signals (SIGTERM, SIGINT, SIGHUP) turned into a descriptor that an event
//    loop or a watching thread can poll, so that a session ending or Ctrl+C quits the program
//    the same orderly way as its own exit command.
//
// Threading: everything may be called from any thread; prepareOwnedChild() is async-signal-safe.
// The tracked list is guarded by a mutex and never touched from a signal handler.
// Failure: the calls report what they could not do through their return values and never throw;
// a child that cannot be signalled is already gone.
//
// Windows (planned): a job object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE per owner stands in for
// the process group and the parent-death signal, TerminateJobObject for the group's end, and
// SetConsoleCtrlHandler plus WM_ENDSESSION for the termination signals.

#include <cstddef>

namespace orvane::process {

// --- the child's side ---------------------------------------------------------------------

// Asks for SIGTERM when the parent ends (strictly: when the thread that started this process
// ends). Returns false when the parent had already gone before the request took hold; the
// caller should end then.
bool endWithParent();

// Whether `fd` is a pipe or a socket, whose other end can hang up (a file or a terminal cannot).
bool isPipeOrSocket(int fd);

// --- the owner's side ---------------------------------------------------------------------

// Runs in the child between fork and exec (QProcess::setChildProcessModifier): a process group
// of its own, led by the child, and SIGTERM when the thread that started it ends.
// Async-signal-safe.
void prepareOwnedChild();

// SIGTERM to the process group led by `leader`, up to `graceMs` for the leader to end, then
// SIGKILL to whatever is left of the group. Does not reap the leader (its owner does).
void endGroup(long leader, int graceMs);

// The same for one process that is not a group leader.
void endChild(long pid, int graceMs);

// Sends `signal` to the group led by `leader`; false when there is no such group.
bool signalGroup(long leader, int signal);

// --- the program's running children -------------------------------------------------------

enum class ChildKind { Process, GroupLeader };

// Adds a started child to the list (its owner removes it once it has ended and been reaped).
void trackChild(long pid, ChildKind kind);
void forgetChild(long pid);
std::size_t trackedChildCount();

// `signal` to every tracked child, to its whole group for a group leader. Returns at once.
void signalTrackedChildren(int signal);
// SIGTERM to every tracked child, up to `graceMs` in all for them to end, then SIGKILL to what
// is left. Blocks for at most the grace period.
void endTrackedChildren(int graceMs);

// --- termination signals ------------------------------------------------------------------

// Installs handlers for SIGTERM, SIGINT and SIGHUP (once per process; later calls return the
// same descriptor) and returns a non-blocking descriptor that becomes readable when one of them
// arrives. -1 when it cannot be made; the signals then keep their default action.
int terminationSignalDescriptor();

// The number of a termination signal that has arrived and not been taken yet, or 0.
int takeTerminationSignal();

}  // namespace orvane::process
