#include "platform/large_memory.h"

#include <new>

#ifdef _WIN32
#include <cstdlib>
#else
#include <sys/mman.h>
#endif

namespace larkmoor::platform {
namespace {

#ifndef _WIN32
constexpr std::size_t kHugePage = std::size_t(2) << 20;

std::size_t rounded(std::size_t bytes) {
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}
#endif

}  // namespace

void* allocate_large(std::size_t bytes) {
#ifdef _WIN32
    void* memory = _aligned_malloc(bytes, 64);
    if (!memory) throw std::bad_alloc();
    return memory;
#else
    // mmap hands out page-aligned memory; a length in whole huge pages lets the kernel back it
    // with them.
    void* memory = ::mmap(nullptr, rounded(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(memory, rounded(bytes), MADV_HUGEPAGE);  // a hint: without it, ordinary pages
#endif
    return memory;
#endif
}

void free_large(void* memory, std::size_t bytes) noexcept {
    if (!memory) return;
#ifdef _WIN32
    (void)bytes;
    _aligned_free(memory);
#else
    ::munmap(memory, rounded(bytes));
#endif
}

}  // namespace larkmoor::platform
