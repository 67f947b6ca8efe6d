#include "preview/officeconfinement.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// What the child needs, copied into the child-side function before the fork.
struct ChildSetup
{
    rlim_t addressSpace = RLIM_INFINITY;
    bool isolate = true;
    int niceness = 0;
    int statusFd = -1;
    QByteArray uidMap;
    QByteArray gidMap;
};

void writeProcFile(const char *path, const QByteArray &content)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const ssize_t written = ::write(fd, content.constData(), size_t(content.size()));
    (void)written;
    ::close(fd);
}

void prepareChild(const ChildSetup &setup)
{
    // A group of its own: soffice starts soffice.bin as a child, and a time-out ends both.
    ::setsid();
    ::setpriority(PRIO_PROCESS, 0, setup.niceness);
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0) {
        limit.rlim_cur = std::min(limit.rlim_cur, setup.addressSpace);   // RLIM_INFINITY is the largest value
        limit.rlim_max = std::min(limit.rlim_max, setup.addressSpace);
        ::setrlimit(RLIMIT_AS, &limit);
    }
    // A network of its own (nothing but a loopback that is down): first through a user
    // namespace, which needs no privilege, else directly, which needs it.
    char state = '-';
    if (setup.isolate) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
            // The same user and group inside, so files keep their owner.
            writeProcFile("/proc/self/setgroups", "deny");
            writeProcFile("/proc/self/uid_map", setup.uidMap);
            writeProcFile("/proc/self/gid_map", setup.gidMap);
            state = 'U';
        } else if (::unshare(CLONE_NEWNET) == 0) {
            state = 'N';
        }
    }
    // Asked for last: a change of credentials (the user namespace) clears the request. The run's
    // thread waits for it to end, so this fires only when the program itself dies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const ssize_t written = ::write(setup.statusFd, &state, 1);
    (void)written;
}

void closeDescriptor(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

OfficeConfinement::OfficeConfinement(const Settings &settings) : m_settings(settings)
{
    m_uidMap = QByteArray::number(uint(::geteuid())) + ' ' + QByteArray::number(uint(::geteuid())) + " 1\n";
    m_gidMap = QByteArray::number(uint(::getegid())) + ' ' + QByteArray::number(uint(::getegid())) + " 1\n";
}

OfficeConfinement::~OfficeConfinement()
{
    closeDescriptor(m_report[0]);
    closeDescriptor(m_report[1]);
}

QString OfficeConfinement::open()
{
    if (::pipe2(m_report, O_CLOEXEC) != 0) {
        m_report[0] = m_report[1] = -1;
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    return {};
}

std::function<void()> OfficeConfinement::childSetup() const
{
    ChildSetup setup;
    setup.addressSpace = rlim_t(m_settings.addressSpaceBytes);
    setup.isolate = m_settings.networkIsolation;
    setup.niceness = m_settings.niceness;
    setup.statusFd = m_report[1];
    setup.uidMap = m_uidMap;
    setup.gidMap = m_gidMap;
    return [setup] { prepareChild(setup); };
}

void OfficeConfinement::started()
{
    closeDescriptor(m_report[1]);
}

bool OfficeConfinement::networkIsolated()
{
    if (m_report[0] < 0)
        return false;
    char state = '-';
    const int flags = ::fcntl(m_report[0], F_GETFL);
    ::fcntl(m_report[0], F_SETFL, flags | O_NONBLOCK);
    const bool isolated = ::read(m_report[0], &state, 1) == 1 && state != '-';
    closeDescriptor(m_report[0]);
    return isolated;
}

void OfficeConfinement::killGroup(qint64 leader)
{
    if (leader > 0)
        ::kill(-pid_t(leader), SIGKILL);
}
