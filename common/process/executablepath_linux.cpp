/*
 * Reads the /proc/self/exe link, leaving one byte of the buffer spare; the result is empty when
 * the link cannot be read.
 */
#include "executablepath.h"

#include <climits>
#include <unistd.h>

namespace orvane::process {

std::string executablePath()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length <= 0 ? std::string() : std::string(path, std::size_t(length));
}

}  // namespace orvane::process
