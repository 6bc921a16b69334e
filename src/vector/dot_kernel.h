#pragma once
// Dot products of a query with rows of a row-major float32 matrix whose rows all have the
// embedding width. Built for every SIMD level the compiler offers; the best one the CPU runs
// is picked once, on first use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkmoor::vector_store {

inline constexpr std::size_t EMBEDDING_DIM = 512;

// out[i] = dot(rows + i * EMBEDDING_DIM, query) for i in [0, count).
void dot_rows(const float* rows, std::size_t count, const float* query, float* out) noexcept;

// out[i] = dot(matrix + indices[i] * EMBEDDING_DIM, query) for i in [0, count).
void dot_indexed_rows(const float* matrix, const std::uint32_t* indices, std::size_t count, const float* query,
                      float* out) noexcept;

// The SIMD level in use: "avx512f", "avx2" or "default".
const char* dot_kernel_name() noexcept;

// The levels the running CPU supports, widest (the one used by default) first.
std::vector<std::string> dot_kernels_supported();

// Uses the level `name` from now on, for every thread; throws std::invalid_argument when the CPU
// lacks it. For tests and benchmarks that compare the levels.
void use_dot_kernel(std::string_view name);

}  // namespace larkmoor::vector_store
