#include "store/heaprelease.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void HeapRelease::returnFreedMemory()
{
#if defined(__GLIBC__)
    // Walks each heap, not only the calling thread's, and releases whole free pages in the
    // middle of a heap as well as its top.
    malloc_trim(0);
#endif
}
