// Exact search over the vector cache: one dot product per candidate row, then the k best.
#include "core/logging.h"
#include "vector/top_k_scan.h"
#include "vector/vector_cache.h"
#include "vector/vector_store.h"

#include <algorithm>

namespace larkmoor::vector_store {
namespace {

constexpr std::uint64_t kFrameRow = std::uint64_t(1) << 63;

void add_segments(const PartitionView& p, bool frames, std::vector<ScanSegment>& segments, std::size_t group = 0) {
    for (std::size_t first = 0; first < p.rows; first += kBlockRows) {
        const CacheBlock& b = p.block(first);
        segments.push_back({b.matrix, std::min(kBlockRows, p.rows - first), (frames ? kFrameRow : 0) | first,
                            b.media_ids, b.removed_at, group, b.ids});
    }
}

std::vector<SearchHit> hits_of(const CacheSnapshot& cache, const std::vector<ScoredRow>& best) {
    std::vector<SearchHit> hits;
    hits.reserve(best.size());
    for (const auto& [score, row] : best) {
        SearchHit hit = cache.hit((row & kFrameRow) != 0, row & ~kFrameRow);
        hit.score = static_cast<double>(score);
        hits.push_back(std::move(hit));
    }
    return hits;
}

// The query as the kernel reads it, or none (logged) when its length is wrong.
bool copy_query(std::span<const float> query_embedding, float* query) {
    if (query_embedding.size() != EMBEDDING_DIM) {
        logging::get("utils.vector_store")
            ->error("Query dim {} does not match store dim {}", query_embedding.size(), EMBEDDING_DIM);
        return false;
    }
    std::copy(query_embedding.begin(), query_embedding.end(), query);
    return true;
}

}  // namespace

std::vector<SearchHit> search_vectors(std::span<const float> query_embedding, std::int64_t top_k,
                                      std::optional<std::int64_t> media_file_id,
                                      std::optional<bool> timestamp_is_null,
                                      std::optional<std::int64_t> excluded_media_id) {
    // The lock covers loading and taking the snapshot only; scoring runs outside it on rows
    // that no writer changes.
    const CacheSnapshot cache = _acquire_snapshot();
    if (cache.rows() == 0) return {};

    alignas(64) float query[EMBEDDING_DIM];
    if (!copy_query(query_embedding, query)) return {};
    if (top_k <= 0) return {};

    // Images and video frames lie in matrices of their own: a search of one kind reads only
    // that one, so the image search and the moment search together read every vector once.
    std::vector<ScanSegment> segments;
    if (!timestamp_is_null || *timestamp_is_null) add_segments(cache.images, false, segments);
    if (!timestamp_is_null || !*timestamp_is_null) add_segments(cache.frames, true, segments);
    const auto best = top_k_of_segments(segments, query, static_cast<std::size_t>(top_k),
                                        {cache.version, media_file_id, excluded_media_id});
    return hits_of(cache, best);
}

HitsByKind search_images_and_frames(std::span<const float> query_embedding, std::int64_t image_top_k,
                                    std::int64_t frame_top_k, std::optional<std::int64_t> excluded_media_id) {
    const CacheSnapshot cache = _acquire_snapshot();
    if (cache.rows() == 0) return {};
    alignas(64) float query[EMBEDDING_DIM];
    if (!copy_query(query_embedding, query)) return {};
    std::vector<ScanSegment> segments;
    add_segments(cache.images, false, segments, 0);
    add_segments(cache.frames, true, segments, 1);
    const std::size_t ks[] = {static_cast<std::size_t>(std::max<std::int64_t>(image_top_k, 0)),
                              static_cast<std::size_t>(std::max<std::int64_t>(frame_top_k, 0))};
    const auto best = top_k_of_groups(segments, query, ks, {cache.version, std::nullopt, excluded_media_id});
    return {hits_of(cache, best[0]), hits_of(cache, best[1])};
}

}  // namespace larkmoor::vector_store
