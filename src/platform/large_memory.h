#pragma once
// Large, long-lived allocations (the vector cache's blocks) in huge pages where the system
// offers them: one page fault per 2 MB instead of one per 4 KB when the memory is first
// written, which dominates filling gigabytes of fresh memory, and fewer TLB misses when it is
// scanned. Memory is not zeroed; pages nobody writes cost nothing.
#include <cstddef>

namespace larkmoor::platform {

// At least `bytes`, aligned to 64 bytes; throws std::bad_alloc.
void* allocate_large(std::size_t bytes);
// Frees what allocate_large returned for the same size.
void free_large(void* memory, std::size_t bytes) noexcept;

}  // namespace larkmoor::platform
