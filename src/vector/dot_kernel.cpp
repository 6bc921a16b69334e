#include "vector/dot_kernel.h"

// One clone per SIMD level; the loader picks the widest the CPU supports. AVX-512 halves the
// loads per row, which matters once the matrix is in cache or the cores are shared. Elsewhere
// the plain loops below are the whole story (and still vectorise for the baseline instruction
// set). The AVX-512 clone fuses multiply and add, so its last bit may differ from the others'.
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define LARKMOOR_SIMD_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
#endif
#ifndef LARKMOOR_SIMD_CLONES
#define LARKMOOR_SIMD_CLONES
#endif

namespace larkmoor::vector_store {
namespace {

// Independent partial sums, one per lane: the compiler turns each group into vector registers
// without having to reorder a single running sum, so no fast-math is needed.
constexpr std::size_t kLanes = 32;
static_assert(EMBEDDING_DIM % kLanes == 0);

[[gnu::always_inline]] inline float dot_row(const float* __restrict row, const float* __restrict query) {
    float acc[kLanes] = {};
    for (std::size_t j = 0; j < EMBEDDING_DIM; j += kLanes) {
#pragma GCC unroll 32
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += row[j + l] * query[j + l];
    }
#pragma GCC unroll 8
    for (std::size_t width = kLanes / 2; width > 0; width /= 2) {
#pragma GCC unroll 16
        for (std::size_t l = 0; l < width; ++l) acc[l] += acc[l + width];
    }
    return acc[0];
}

}  // namespace

LARKMOOR_SIMD_CLONES
void dot_rows(const float* rows, std::size_t count, const float* query, float* out) noexcept {
    for (std::size_t i = 0; i < count; ++i) out[i] = dot_row(rows + i * EMBEDDING_DIM, query);
}

LARKMOOR_SIMD_CLONES
void dot_indexed_rows(const float* matrix, const std::uint32_t* indices, std::size_t count, const float* query,
                      float* out) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = dot_row(matrix + static_cast<std::size_t>(indices[i]) * EMBEDDING_DIM, query);
    }
}

}  // namespace larkmoor::vector_store
