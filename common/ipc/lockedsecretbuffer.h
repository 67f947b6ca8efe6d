#pragma once
// Memory for a PIN on its way through a helper: pages of its own (securepages.h), locked into
// physical memory so it never reaches swap, left out of core dumps, and zeroed on clear and
// before it is freed.
//
// Threading: one owner at a time; no member is safe to call concurrently with another.
// Failure: the constructor throws std::bad_alloc; a refused lock is reported by isLocked().
//
// Windows (planned): SecureZeroMemory in wipeMemory.

#include <cstddef>
#include <string_view>

namespace orvane::ipc {

class LockedSecretBuffer {
public:
    // Room for `length` bytes plus one, rounded up to whole pages. Throws std::bad_alloc when
    // the allocation fails. A refused lock (a low RLIMIT_MEMLOCK) leaves the buffer usable but
    // unlocked; isLocked() tells.
    explicit LockedSecretBuffer(std::size_t length);
    ~LockedSecretBuffer();
    LockedSecretBuffer(const LockedSecretBuffer &) = delete;
    LockedSecretBuffer &operator=(const LockedSecretBuffer &) = delete;

    unsigned char *data() { return m_data; }
    const unsigned char *data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }
    bool isLocked() const { return m_locked; }
    std::string_view view() const { return {reinterpret_cast<const char *>(m_data), m_size}; }

    // Sets the length of the held bytes (at most capacity() - 1).
    void setSize(std::size_t size);
    // Copies bytes in and sets the length; false when they do not fit.
    bool assign(const void *bytes, std::size_t length);
    // Zeroes the whole region and sets the length to 0.
    void clear();

private:
    void release();

    unsigned char *m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    bool m_locked = false;
};

// Zeroes memory in a way the compiler may not drop as a dead store.
void wipeMemory(void *data, std::size_t size);

}  // namespace orvane::ipc
