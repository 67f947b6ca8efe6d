#pragma once
// Whole pages of memory for a secret: a private allocation of their own, locked into physical
// memory where the system allows it (so they never reach swap) and left out of core dumps.
// LockedSecretBuffer keeps a PIN in them.
//
// Threading: plain functions; the pages belong to whoever allocated them.
// Failure: allocateSecurePages throws std::bad_alloc when no memory can be had; a refused lock
// (a low RLIMIT_MEMLOCK) still gives usable pages, with `locked` false.
//
// Windows (planned): VirtualAlloc + VirtualLock, VirtualUnlock + VirtualFree.

#include <cstddef>

namespace orvane::ipc {

struct SecurePages {
    unsigned char *data = nullptr;
    std::size_t size = 0;   // whole pages
    bool locked = false;
};

// Room for at least `minimumSize` bytes, rounded up to whole pages.
SecurePages allocateSecurePages(std::size_t minimumSize);
// Unlocks and frees the pages (the caller wipes them first) and resets `pages`.
void freeSecurePages(SecurePages &pages);

}  // namespace orvane::ipc
