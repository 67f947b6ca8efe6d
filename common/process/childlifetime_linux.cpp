#include "childlifetime.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace orvane::process {

namespace {

struct TrackedChild {
    long pid;
    ChildKind kind;
};

std::mutex g_trackedLock;
std::vector<TrackedChild> g_tracked;

int g_signalPipe[2] = {-1, -1};
std::once_flag g_signalsInstalled;

// glibc 2.36 declares the pidfd calls without C linkage for C++; the system calls are used
// directly.
int openProcess(long pid) { return int(::syscall(SYS_pidfd_open, pid_t(pid), 0U)); }
void signalThrough(int handle, int number) { ::syscall(SYS_pidfd_send_signal, handle, number, nullptr, 0U); }

// A handle on one process that stays valid until it is closed, even after the process has been
// reaped and its number given to another: signals through it never reach a stranger.
class ProcessHandle
{
public:
    explicit ProcessHandle(long pid) : m_fd(pid > 0 ? openProcess(pid) : -1) {}
    ~ProcessHandle()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;
    ProcessHandle(ProcessHandle &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void signal(int number) const
    {
        if (m_fd >= 0)
            signalThrough(m_fd, number);
    }

private:
    int m_fd;
};

// Waits until every handle's process has ended (the handle turns readable then, reaped or
// not) or the time is up.
void waitForEnd(const std::vector<const ProcessHandle *> &handles, int graceMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    std::vector<pollfd> waiting;
    for (const ProcessHandle *handle : handles) {
        if (handle->valid())
            waiting.push_back(pollfd{handle->fd(), POLLIN, 0});
    }
    while (!waiting.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        const int ready = ::poll(waiting.data(), waiting.size(), int(left.count()));
        if (ready < 0 && errno != EINTR)
            return;
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [](const pollfd &entry) { return entry.revents != 0; }),
                      waiting.end());
    }
}

void endAll(const std::vector<TrackedChild> &children, int graceMs)
{
    std::vector<ProcessHandle> handles;
    handles.reserve(children.size());
    for (const TrackedChild &child : children) {
        handles.emplace_back(child.pid);
        if (child.kind == ChildKind::GroupLeader)
            ::kill(-pid_t(child.pid), SIGTERM);
        handles.back().signal(SIGTERM);
    }
    std::vector<const ProcessHandle *> pointers;
    for (const ProcessHandle &handle : handles)
        pointers.push_back(&handle);
    waitForEnd(pointers, graceMs);
    for (std::size_t i = 0; i < children.size(); ++i) {
        // What a group leader started may outlive it: the group is ended as a whole.
        if (children[i].kind == ChildKind::GroupLeader)
            ::kill(-pid_t(children[i].pid), SIGKILL);
        handles[i].signal(SIGKILL);
    }
}

void onTerminationSignal(int number)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

void installSignalPipe()
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_signalPipe[0] = g_signalPipe[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and waits carry on: the descriptor, not an EINTR, tells of the signal.
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(number, &action, nullptr);
}

}  // namespace

bool endWithParent()
{
    const pid_t parent = ::getppid();
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
        return true;   // not available: the pipe's hang-up still tells
    // A parent that went between the two calls is not signalled for any more.
    return ::getppid() == parent;
}

bool isPipeOrSocket(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

void prepareOwnedChild()
{
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

void endGroup(long leader, int graceMs)
{
    endAll({TrackedChild{leader, ChildKind::GroupLeader}}, graceMs);
}

void endChild(long pid, int graceMs)
{
    endAll({TrackedChild{pid, ChildKind::Process}}, graceMs);
}

bool signalGroup(long leader, int signal)
{
    return leader > 0 && ::kill(-pid_t(leader), signal) == 0;
}

void trackChild(long pid, ChildKind kind)
{
    if (pid <= 0)
        return;
    const std::lock_guard<std::mutex> lock(g_trackedLock);
    g_tracked.push_back(TrackedChild{pid, kind});
}

void forgetChild(long pid)
{
    const std::lock_guard<std::mutex> lock(g_trackedLock);
    g_tracked.erase(std::remove_if(g_tracked.begin(), g_tracked.end(),
                                   [pid](const TrackedChild &child) { return child.pid == pid; }),
                    g_tracked.end());
}

std::size_t trackedChildCount()
{
    const std::lock_guard<std::mutex> lock(g_trackedLock);
    return g_tracked.size();
}

void signalTrackedChildren(int signal)
{
    std::vector<TrackedChild> children;
    {
        const std::lock_guard<std::mutex> lock(g_trackedLock);
        children = g_tracked;
    }
    for (const TrackedChild &child : children) {
        if (child.kind == ChildKind::GroupLeader)
            ::kill(-pid_t(child.pid), signal);
        else
            ProcessHandle(child.pid).signal(signal);
    }
}

void endTrackedChildren(int graceMs)
{
    std::vector<TrackedChild> children;
    {
        const std::lock_guard<std::mutex> lock(g_trackedLock);
        children = g_tracked;
    }
    if (!children.empty())
        endAll(children, graceMs);
}

int terminationSignalDescriptor()
{
    std::call_once(g_signalsInstalled, installSignalPipe);
    return g_signalPipe[0];
}

int takeTerminationSignal()
{
    if (g_signalPipe[0] < 0)
        return 0;
    unsigned char byte = 0;
    return ::read(g_signalPipe[0], &byte, 1) == 1 ? int(byte) : 0;
}

}  // namespace orvane::process
