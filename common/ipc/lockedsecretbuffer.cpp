/*
 * Keeps a secret in pages from allocateSecurePages, sized one byte beyond what was asked so that
 * m_size always stays below m_capacity. The whole region is wiped on clear and again in release
 * before the pages are freed.
 */
#include "lockedsecretbuffer.h"

#include "securepages.h"

#include <cstring>
#include <limits>
#include <new>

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

LockedSecretBuffer::LockedSecretBuffer(std::size_t length)
{
    // length + 1 would wrap around to 0 for this value.
    if (length == std::numeric_limits<std::size_t>::max())
        throw std::bad_alloc();
    const SecurePages pages = allocateSecurePages(length + 1);
    m_data = pages.data;
    m_capacity = pages.size;
    m_locked = pages.locked;
}

LockedSecretBuffer::~LockedSecretBuffer()
{
    release();
}

void LockedSecretBuffer::setSize(std::size_t size)
{
    // Clamps to capacity - 1 to keep the spare byte: with 4096 bytes of pages, setSize(5000) gives
    // 4095. A released buffer gets 0.
    m_size = size < m_capacity ? size : (m_capacity == 0 ? 0 : m_capacity - 1);
}

bool LockedSecretBuffer::assign(const void *bytes, std::size_t length)
{
    // Compares against capacity - 1 instead of adding one to length, so nothing can overflow; a
    // released buffer has capacity 0 and refuses every assign.
    if (m_capacity == 0 || length > m_capacity - 1)
        return false;
    if (length > 0)
        std::memcpy(m_data, bytes, length);
    m_size = length;
    return true;
}

void LockedSecretBuffer::clear()
{
    // Wipes the whole capacity, not just m_size, because bytes past the current size may still
    // hold earlier, longer contents.
    wipeMemory(m_data, m_capacity);
    m_size = 0;
}

void LockedSecretBuffer::release()
{
    if (m_data == nullptr)
        return;
    clear();
    SecurePages pages{m_data, m_capacity, m_locked};
    freeSecurePages(pages);
    m_data = nullptr;
    m_capacity = 0;
    m_locked = false;
}

}  // namespace orvane::ipc
