#include "platform/large_memory.h"

#include <windows.h>

#include <new>

namespace larkmoor::platform {

void* allocate_large(std::size_t bytes) {
    // Page-aligned and zeroed, as fresh mappings are elsewhere.
    void* memory = ::VirtualAlloc(nullptr, bytes == 0 ? 1 : bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!memory) throw std::bad_alloc();
    return memory;
}

void free_large(void* memory, std::size_t) noexcept {
    if (memory) ::VirtualFree(memory, 0, MEM_RELEASE);
}

}  // namespace larkmoor::platform
