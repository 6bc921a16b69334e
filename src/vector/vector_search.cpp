// Exact search over the vector cache: one dot product per candidate row, then the k best.
#include "core/logging.h"
#include "vector/top_k_scan.h"
#include "vector/vector_cache.h"
#include "vector/vector_store.h"

#include <algorithm>

namespace larkmoor::vector_store {

std::vector<SearchHit> search_vectors(std::span<const float> query_embedding, std::int64_t top_k,
                                      std::optional<std::int64_t> media_file_id,
                                      std::optional<bool> timestamp_is_null) {
    // The lock covers loading and taking the snapshot only; scoring runs outside it on rows
    // that no writer changes.
    CacheSnapshot cache;
    {
        std::lock_guard lock(_lock);
        _ensure_loaded();
        cache = _snapshot();
    }
    if (cache.rows == 0) return {};

    if (query_embedding.size() != EMBEDDING_DIM) {
        logging::get("utils.vector_store")
            ->error("Query dim {} does not match store dim {}", query_embedding.size(), EMBEDDING_DIM);
        return {};
    }
    alignas(64) float query[EMBEDDING_DIM];
    std::copy(query_embedding.begin(), query_embedding.end(), query);

    std::vector<std::uint32_t> candidates;
    const bool filtered = media_file_id.has_value() || timestamp_is_null.has_value();
    if (filtered) {
        for (std::size_t i = 0; i < cache.rows; ++i) {
            if (media_file_id && cache.media_ids[i] != *media_file_id) continue;
            if (timestamp_is_null && !cache.timestamps[i].has_value() != *timestamp_is_null) continue;
            candidates.push_back(static_cast<std::uint32_t>(i));
        }
        if (candidates.empty()) return {};
    }
    if (top_k <= 0) return {};
    const auto k = static_cast<std::size_t>(top_k);

    const std::vector<ScoredRow> best = filtered ? top_k_of_rows(cache.matrix, candidates, query, k)
                                                 : top_k_all_rows(cache.matrix, cache.rows, query, k);
    std::vector<SearchHit> hits;
    hits.reserve(best.size());
    for (const auto& [score, row] : best) {
        hits.push_back({cache.ids[row], static_cast<double>(score), cache.media_ids[row], cache.timestamps[row],
                        cache.frame_paths[row]});
    }
    return hits;
}

}  // namespace larkmoor::vector_store
