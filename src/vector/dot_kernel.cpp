#include "vector/dot_kernel.h"

// One build of the loops per SIMD level, and the widest one the CPU supports chosen once, on
// first use. AVX-512 halves the loads per row, which matters once the matrix is in cache or the
// cores are shared. The choice is made here rather than by the loader, so that it is the same on
// every system (Windows executables have no loader-resolved clones). Tests switch between the
// kernels the CPU runs, so each is checked on any machine that has it. No level fuses multiply
// and add (the build says so for this file): each computes every lane's sum in the same order,
// so all give the same score to the last bit.
#if defined(__x86_64__) && defined(__GNUC__)
#define LARKMOOR_X86_SIMD 1
#else
#define LARKMOOR_X86_SIMD 0
#endif

#include <atomic>
#include <stdexcept>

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

[[gnu::always_inline]] inline void rows_loop(const float* rows, std::size_t count, const float* query, float* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = dot_row(rows + i * EMBEDDING_DIM, query);
}

[[gnu::always_inline]] inline void indexed_loop(const float* matrix, const std::uint32_t* indices, std::size_t count,
                                                const float* query, float* out) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = dot_row(matrix + static_cast<std::size_t>(indices[i]) * EMBEDDING_DIM, query);
    }
}

using RowsFn = void (*)(const float*, std::size_t, const float*, float*);
using IndexedFn = void (*)(const float*, const std::uint32_t*, std::size_t, const float*, float*);

struct Kernel {
    RowsFn rows;
    IndexedFn indexed;
    const char* name;
};

void rows_default(const float* r, std::size_t n, const float* q, float* o) { rows_loop(r, n, q, o); }
void indexed_default(const float* m, const std::uint32_t* x, std::size_t n, const float* q, float* o) {
    indexed_loop(m, x, n, q, o);
}

#if LARKMOOR_X86_SIMD
[[gnu::target("avx2")]] void rows_avx2(const float* r, std::size_t n, const float* q, float* o) { rows_loop(r, n, q, o); }
[[gnu::target("avx2")]] void indexed_avx2(const float* m, const std::uint32_t* x, std::size_t n, const float* q,
                                          float* o) {
    indexed_loop(m, x, n, q, o);
}
[[gnu::target("avx512f")]] void rows_avx512(const float* r, std::size_t n, const float* q, float* o) {
    rows_loop(r, n, q, o);
}
[[gnu::target("avx512f")]] void indexed_avx512(const float* m, const std::uint32_t* x, std::size_t n, const float* q,
                                               float* o) {
    indexed_loop(m, x, n, q, o);
}
#endif

constexpr Kernel kDefault{rows_default, indexed_default, "default"};
#if LARKMOOR_X86_SIMD
constexpr Kernel kAvx2{rows_avx2, indexed_avx2, "avx2"};
constexpr Kernel kAvx512{rows_avx512, indexed_avx512, "avx512f"};
#endif

// The kernels this CPU runs, widest first.
std::vector<const Kernel*> supported() {
    std::vector<const Kernel*> kernels;
#if LARKMOOR_X86_SIMD
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) kernels.push_back(&kAvx512);
    if (__builtin_cpu_supports("avx2")) kernels.push_back(&kAvx2);
#endif
    kernels.push_back(&kDefault);
    return kernels;
}

std::atomic<const Kernel*>& active() {
    static std::atomic<const Kernel*> chosen{supported().front()};
    return chosen;
}

const Kernel& kernel() { return *active().load(std::memory_order_relaxed); }

}  // namespace

void dot_rows(const float* rows, std::size_t count, const float* query, float* out) noexcept {
    kernel().rows(rows, count, query, out);
}

void dot_indexed_rows(const float* matrix, const std::uint32_t* indices, std::size_t count, const float* query,
                      float* out) noexcept {
    kernel().indexed(matrix, indices, count, query, out);
}

const char* dot_kernel_name() noexcept { return kernel().name; }

std::vector<std::string> dot_kernels_supported() {
    std::vector<std::string> names;
    for (const Kernel* k : supported()) names.emplace_back(k->name);
    return names;
}

void use_dot_kernel(std::string_view name) {
    for (const Kernel* k : supported()) {
        if (k->name == name) {
            active().store(k, std::memory_order_relaxed);
            return;
        }
    }
    throw std::invalid_argument("This CPU cannot run the " + std::string(name) + " kernel");
}

}  // namespace larkmoor::vector_store
