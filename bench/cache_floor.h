#pragma once
// The memory-read floor of a search: every float of every cached row read once, split over the
// same scan pool and pieces as a search, so that a search's time can be put beside it.
#include "vector/scan_pool.h"
#include "vector/top_k_scan.h"
#include "vector/vector_cache.h"

#include <algorithm>
#include <vector>

#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define BENCH_SIMD_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
#endif
#ifndef BENCH_SIMD_CLONES
#define BENCH_SIMD_CLONES
#endif

namespace larkmoor::bench {

// Lane-wise partial sums, as in the search kernel, so the read runs at vector width.
BENCH_SIMD_CLONES
inline float sum_floats(const float* values, std::size_t count) {
    constexpr std::size_t kLanes = 32;
    float acc[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
#pragma GCC unroll 32
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += values[i + l];
    }
    float total = 0;
    for (; i < count; ++i) total += values[i];
    for (float a : acc) total += a;
    return total;
}

// Reads every row of both kinds once; returns the sum so that nothing is optimised away.
inline float read_cache_floor(const vector_store::CacheSnapshot& cache) {
    namespace vs = vector_store;
    struct Piece {
        const float* values;
        std::size_t count;
    };
    std::vector<Piece> pieces;
    for (const bool frames : {false, true}) {
        const auto& p = cache.of(frames);
        for (std::size_t first = 0; first < p.rows; first += vs::kBlockRows) {
            pieces.push_back({p.block(first).matrix, std::min(vs::kBlockRows, p.rows - first) * vs::EMBEDDING_DIM});
        }
    }
    const std::size_t participants =
        std::clamp<std::size_t>(cache.rows() / vs::kMinRowsPerWorker, 1, vs::scan_participants());
    struct alignas(64) Partial {
        float sum = 0;
    };
    std::vector<Partial> partial(participants);
    vs::run_in_pool(pieces.size(), participants, [&](std::size_t participant, std::size_t piece) {
        partial[participant].sum += sum_floats(pieces[piece].values, pieces[piece].count);
    });
    float total = 0;
    for (const auto& p : partial) total += p.sum;
    return total;
}

}  // namespace larkmoor::bench
