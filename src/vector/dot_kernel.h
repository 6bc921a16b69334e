#pragma once
// Dot products of a query with rows of a row-major float32 matrix whose rows all have the
// embedding width. Built for every SIMD level the compiler offers; the best one the CPU runs
// is picked once, on first use.
#include <cstddef>
#include <cstdint>

namespace larkmoor::vector_store {

inline constexpr std::size_t EMBEDDING_DIM = 512;

// out[i] = dot(rows + i * EMBEDDING_DIM, query) for i in [0, count).
void dot_rows(const float* rows, std::size_t count, const float* query, float* out) noexcept;

// out[i] = dot(matrix + indices[i] * EMBEDDING_DIM, query) for i in [0, count).
void dot_indexed_rows(const float* matrix, const std::uint32_t* indices, std::size_t count, const float* query,
                      float* out) noexcept;

// The SIMD level the running CPU got: "avx512f", "avx2" or "default".
const char* dot_kernel_name() noexcept;

}  // namespace larkmoor::vector_store
