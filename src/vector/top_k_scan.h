#pragma once
// Scores rows of the cache matrix against a query and keeps the k best, splitting large scans
// across the CPU's cores.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace larkmoor::vector_store {

struct ScoredRow {
    float score = 0.0F;
    std::uint32_t row = 0;  // row of the matrix
};

// Below this many rows per core a scan stays on the calling thread.
inline constexpr std::size_t kMinRowsPerWorker = 25000;

// The k best of the first `rows` rows of `matrix`, best first; a NaN score ranks last.
std::vector<ScoredRow> top_k_all_rows(const float* matrix, std::size_t rows, const float* query, std::size_t k);

// The same over the listed rows only.
std::vector<ScoredRow> top_k_of_rows(const float* matrix, std::span<const std::uint32_t> candidates,
                                     const float* query, std::size_t k);

}  // namespace larkmoor::vector_store
