/*
 * One thread polls the termination-signal descriptor, a wake pipe and, after watchInput(), the
 * input, and ends the host through endHost(). watchInput() and the destructor write to the wake
 * pipe so that the blocking poll returns and rereads m_inputWatched and m_stopping.
 */
#include "callerwatch.h"

#include "childlifetime.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace orvane::nativehost {

namespace {

// Ends the children, then the host. A signal ends it by that signal, as it would have without
// the watch.
[[noreturn]] void endHost(int signal)
{
    orvane::process::endTrackedChildren(CallerWatch::kChildGraceMs);
    if (signal != 0) {
        // Restoring the default action before raising the signal lets the host die by that signal.
        // _exit runs when the signal is 0 or when the raised signal does not end the process at
        // once.
        std::signal(signal, SIG_DFL);
        ::kill(::getpid(), signal);
    }
    ::_exit(CallerWatch::kCallerGoneExitCode);
}

// True when the input has hung up; anything that arrives after the request is dropped.
bool inputHungUp(int fd)
{
    char discarded[512];
    const ssize_t got = ::read(fd, discarded, sizeof discarded);
    // End of file, or any error other than EINTR or EAGAIN, counts as hung up; bytes that do
    // arrive are read and dropped.
    return got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
}

}  // namespace

// An input that is not a pipe or socket is stored as -1, and poll ignores a negative descriptor.
CallerWatch::CallerWatch(int inputFd) : m_input(orvane::process::isPipeOrSocket(inputFd) ? inputFd : -1)
{
    orvane::process::terminationSignalDescriptor();
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { run(); });
}

CallerWatch::~CallerWatch()
{
    m_stopping = true;
    wake();
    m_thread.join();
    for (const int fd : m_wake) {
        if (fd >= 0)
            ::close(fd);
    }
}

void CallerWatch::watchInput()
{
    m_inputWatched = true;
    wake();
}

void CallerWatch::wake()
{
    const char byte = 1;
    if (m_wake[1] >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(m_wake[1], &byte, 1);
    }
}

void CallerWatch::run()
{
    const int signals = orvane::process::terminationSignalDescriptor();
    while (!m_stopping) {
        pollfd watched[3] = {{signals, POLLIN, 0}, {m_wake[0], POLLIN, 0}, {-1, POLLIN, 0}};
        if (m_inputWatched)
            watched[2].fd = m_input;
        if (::poll(watched, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (watched[0].revents != 0) {
            if (const int signal = orvane::process::takeTerminationSignal())
                endHost(signal);
        }
        if (watched[1].revents != 0) {
            char drained[16];
            while (::read(m_wake[0], drained, sizeof drained) > 0) {
            }
        }
        if (watched[2].revents != 0 && inputHungUp(m_input)) {
            if (!m_answering)
                endHost(0);
            // Once answering, a hang-up only stops the watch, since a hung-up input would keep
            // waking poll.
            m_inputWatched = false;
        }
    }
}

}  // namespace orvane::nativehost
