#pragma once
// Handing freed heap memory back to the system. The C library keeps freed blocks for later
// allocations, and a block stays with the heap of the thread that allocated it: what the
// hashing pool allocated for a folder scan and the store's thread freed is still counted as
// resident, and no allocation of the store's thread reuses it, until it is handed back.
//
// Any thread. Never fails: with nothing to hand back it does nothing.

namespace HeapRelease {

// Returns the free pages of every heap of the process to the system.
void returnFreedMemory();

}  // namespace HeapRelease
