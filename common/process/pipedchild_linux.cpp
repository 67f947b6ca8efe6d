/*
 * Spawns a helper with posix_spawn, wired to two close-on-exec pipes, and keeps our ends. The
 * child is on the program-wide child list until finish() reaps it. The destructor closes the pipes
 * first, so a child waiting for more input sees end-of-file before it is waited for.
 */
#include "pipedchild.h"

#include "childlifetime.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace orvane::process {

PipedChild::~PipedChild()
{
    closePipes();
    finish();
}

void PipedChild::closePipes()
{
    if (m_input >= 0)
        ::close(m_input);
    if (m_output >= 0)
        ::close(m_output);
    m_input = m_output = -1;
}

int PipedChild::start(const std::string &program, const std::vector<std::string> &arguments)
{
    int input[2];
    int output[2];
    // O_CLOEXEC keeps all four ends out of the child except the two dup2 copies, which dup2 leaves
    // inheritable.
    if (::pipe2(input, O_CLOEXEC) != 0)
        return errno;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(input[0]);
        ::close(input[1]);
        return error;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // Closes every descriptor above standard error in the child, so descriptors opened elsewhere
    // without close-on-exec do not reach it.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<std::string> copies;
    copies.reserve(arguments.size() + 1);
    copies.push_back(program);
    copies.insert(copies.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    m_input = input[1];
    m_output = output[0];
    // posix_spawn returns the error number instead of setting errno; closePipes() then releases
    // our two ends.
    if (spawned != 0) {
        closePipes();
        return spawned;
    }
    m_pid = pid;
    trackChild(m_pid, ChildKind::Process);
    return 0;
}

ChildEnd PipedChild::finish()
{
    ChildEnd end;
    if (m_pid <= 0)
        return end;
    int status = 0;
    pid_t ended;
    // Retries on EINTR. forgetChild runs even when waitpid failed, so the list never keeps a pid
    // this object no longer owns.
    while ((ended = ::waitpid(pid_t(m_pid), &status, 0)) < 0 && errno == EINTR) {
    }
    forgetChild(m_pid);
    m_pid = -1;
    if (ended < 0)
        return end;
    if (WIFSIGNALED(status)) {
        end.kind = ChildEnd::Kind::Signalled;
        end.number = WTERMSIG(status);
        if (const char *name = ::strsignal(end.number))
            end.signalName = name;
    } else if (WIFEXITED(status)) {
        end.kind = ChildEnd::Kind::Exited;
        end.number = WEXITSTATUS(status);
    }
    return end;
}

}  // namespace orvane::process
