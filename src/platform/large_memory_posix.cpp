#include "platform/large_memory.h"

#include <sys/mman.h>

#include <new>

namespace larkmoor::platform {
namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

std::size_t rounded(std::size_t bytes) {
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

void* allocate_large(std::size_t bytes) {
    // mmap hands out page-aligned memory; a length in whole huge pages lets the kernel back it
    // with them.
    void* memory = ::mmap(nullptr, rounded(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(memory, rounded(bytes), MADV_HUGEPAGE);  // a hint: without it, ordinary pages
#endif
    return memory;
}

void free_large(void* memory, std::size_t bytes) noexcept {
    if (!memory) return;
    ::munmap(memory, rounded(bytes));
}

}  // namespace larkmoor::platform
