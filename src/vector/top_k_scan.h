#pragma once
// Scores rows of the cache against a query and keeps the k best, spread over the scan pool.
#include "vector/dot_kernel.h"
#include "vector/scan_pool.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace larkmoor::vector_store {

struct ScoredRow {
    float score = 0.0F;
    std::uint64_t row = 0;  // the segment's first_row plus the row's place in it
};

// Consecutive rows of one contiguous matrix, scored as one piece of work.
struct ScanSegment {
    const float* matrix = nullptr;  // `rows` rows of EMBEDDING_DIM values
    std::size_t rows = 0;
    std::uint64_t first_row = 0;
    const std::int64_t* media_ids = nullptr;  // needed for a media filter
    // Null: every row counts. Otherwise a row counts when its value is above the version.
    const std::atomic<std::uint32_t>* removed_at = nullptr;
    std::size_t group = 0;  // which selection its rows compete in (top_k_of_groups)
    // The rows' point ids, which rank equal scores (the smaller id first). Null: the row number
    // (first_row plus the row's place) stands in for the id.
    const std::int64_t* ids = nullptr;
};

struct ScanFilter {
    std::uint32_t version = 0;
    std::optional<std::int64_t> media_file_id;
    std::optional<std::int64_t> excluded_media_id;  // its rows never count
};

// The k best counted rows of all segments (each of group 0), best first; equal scores by point id,
// the smaller first, so the ranking is the same however the work was split; a NaN score ranks last.
std::vector<ScoredRow> top_k_of_segments(std::span<const ScanSegment> segments, const float* query, std::size_t k,
                                         const ScanFilter& filter = {});

// For each group g, the ks[g] best counted rows of the segments of that group, best first, all
// groups scored in one pass over the pool.
std::vector<std::vector<ScoredRow>> top_k_of_groups(std::span<const ScanSegment> segments, const float* query,
                                                    std::span<const std::size_t> ks, const ScanFilter& filter = {});

// The k best of the first `rows` rows of one matrix.
std::vector<ScoredRow> top_k_all_rows(const float* matrix, std::size_t rows, const float* query, std::size_t k);

}  // namespace larkmoor::vector_store
