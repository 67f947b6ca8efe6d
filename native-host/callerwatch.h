#pragma once
// Ends the native host, and the PIN prompt it may have open, when its caller goes away: on
// SIGTERM, SIGINT or SIGHUP (the app ending a call, a session ending), and, once the request
// has been read, when standard input hangs up (the app keeps it open until it has the answer,
// so a hang-up means the app has died or given up). The prompt and any other child on the
// program's list (common/process/childlifetime.h) get SIGTERM and, after a grace period,
// SIGKILL; then the host exits at once, in the middle of whatever it was doing: nobody is left
// to answer.
//
// Threading: one watching thread for the host's life; watchInput() may be called from any
// thread. Failure: when the signals cannot be watched they keep their default action (the host
// ends, its prompt sees its input hang up); an input that is not a pipe or a socket is not
// watched.
//
// Windows (planned): a console control handler and a thread blocked in ReadFile on the input
// pipe, woken by CancelSynchronousIo.

#include <atomic>
#include <thread>

namespace orvane::nativehost {

class CallerWatch {
public:
    // The host's exit code when its input hung up.
    static constexpr int kCallerGoneExitCode = 3;
    // How long a child has to end after SIGTERM before it is killed.
    static constexpr int kChildGraceMs = 1000;

    explicit CallerWatch(int inputFd);
    ~CallerWatch();
    CallerWatch(const CallerWatch &) = delete;
    CallerWatch &operator=(const CallerWatch &) = delete;

    // From now on a hang-up of the input ends the host too (call it once the request is read).
    void watchInput();
    // The answer is about to go out: a hang-up from now on is the caller having read it (or no
    // longer caring), and the host ends by itself.
    void answering() { m_answering = true; }

private:
    void run();
    void wake();

    int m_input;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_inputWatched{false};
    std::atomic<bool> m_answering{false};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

}  // namespace orvane::nativehost
