#include "lockedsecretbuffer.h"

#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace orvane::ipc {

void wipeMemory(void *data, std::size_t size)
{
    if (data == nullptr || size == 0)
        return;
    volatile unsigned char *cursor = static_cast<volatile unsigned char *>(data);
    while (size-- > 0)
        *cursor++ = 0;
    // Keeps the stores ordered before any later free or unmap.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

namespace {

std::size_t pageSize()
{
    const long reported = ::sysconf(_SC_PAGESIZE);
    return reported > 0 ? static_cast<std::size_t>(reported) : 4096;
}

}  // namespace

LockedSecretBuffer::LockedSecretBuffer(std::size_t length)
{
    const std::size_t page = pageSize();
    if (length > static_cast<std::size_t>(-1) - page)
        throw std::bad_alloc();
    m_capacity = ((length + 1 + page - 1) / page) * page;
    void *region = ::mmap(nullptr, m_capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        m_capacity = 0;
        throw std::bad_alloc();
    }
    m_data = static_cast<unsigned char *>(region);
    m_locked = ::mlock(m_data, m_capacity) == 0;
    ::madvise(m_data, m_capacity, MADV_DONTDUMP);
}

LockedSecretBuffer::~LockedSecretBuffer()
{
    release();
}

void LockedSecretBuffer::setSize(std::size_t size)
{
    m_size = size < m_capacity ? size : (m_capacity == 0 ? 0 : m_capacity - 1);
}

bool LockedSecretBuffer::assign(const void *bytes, std::size_t length)
{
    if (m_capacity == 0 || length > m_capacity - 1)
        return false;
    if (length > 0)
        std::memcpy(m_data, bytes, length);
    m_size = length;
    return true;
}

void LockedSecretBuffer::clear()
{
    wipeMemory(m_data, m_capacity);
    m_size = 0;
}

void LockedSecretBuffer::release()
{
    if (m_data == nullptr)
        return;
    clear();
    if (m_locked)
        ::munlock(m_data, m_capacity);
    ::munmap(m_data, m_capacity);
    m_data = nullptr;
    m_capacity = 0;
    m_locked = false;
}

}  // namespace orvane::ipc
