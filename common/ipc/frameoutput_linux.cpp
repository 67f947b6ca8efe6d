#include "frameoutput.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace orvane::ipc {

int takeFrameOutput()
{
    // Nothing may sit in stdout's buffer: it would go to standard error from now on.
    std::fflush(stdout);
    const int frames = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (frames < 0)
        return STDOUT_FILENO;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(frames);
        return STDOUT_FILENO;
    }
    return frames;
}

}  // namespace orvane::ipc
