/*
 * Allocates whole pages of anonymous private memory for secrets, tries to lock them against
 * swapping and marks them to be left out of core dumps. freeSecurePages undoes this and resets the
 * struct, so a second call does nothing. A failed mlock is only recorded in `locked`; a size that
 * cannot be rounded up, or a failed mmap, throws std::bad_alloc.
 */
#include "securepages.h"

#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace orvane::ipc {

namespace {

std::size_t pageSize()
{
    const long reported = ::sysconf(_SC_PAGESIZE);
    return reported > 0 ? static_cast<std::size_t>(reported) : 4096;
}

}  // namespace

SecurePages allocateSecurePages(std::size_t minimumSize)
{
    const std::size_t page = pageSize();
    // Keeps minimumSize + page - 1 from wrapping around.
    if (minimumSize > static_cast<std::size_t>(-1) - page)
        throw std::bad_alloc();
    SecurePages pages;
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192 and 4096 stays 4096. A
    // request of 0 gives size 0, which mmap rejects, so it throws.
    pages.size = ((minimumSize + page - 1) / page) * page;
    void *region = ::mmap(nullptr, pages.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED)
        throw std::bad_alloc();
    pages.data = static_cast<unsigned char *>(region);
    pages.locked = ::mlock(pages.data, pages.size) == 0;
    ::madvise(pages.data, pages.size, MADV_DONTDUMP);
    return pages;
}

void freeSecurePages(SecurePages &pages)
{
    if (pages.data == nullptr)
        return;
    if (pages.locked)
        ::munlock(pages.data, pages.size);
    ::munmap(pages.data, pages.size);
    pages = SecurePages();
}

}  // namespace orvane::ipc
