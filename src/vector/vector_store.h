#pragma once
// The stored vectors (table frame_embeddings, the only durable copy) and the in-memory vector
// cache that exact search scans. The cache is loaded in the background after start-up (or by
// the first search); every insertion, replacement and deletion made here updates it in place,
// and only invalidate_cache() or a failure makes it load again.
#include "vector/dot_kernel.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace larkmoor::vector_store {

// One vector to store. A missing timestamp marks an image's vector; a present one (0.0
// included) a video frame's.
struct EmbeddingItem {
    std::int64_t id = 0;  // point id: media id * 10000000 + 0 (image) or the frame's 1-based position
    std::vector<float> embedding;  // EMBEDDING_DIM values, L2-normalised
    std::int64_t media_file_id = 0;
    std::optional<double> timestamp_sec;
    std::optional<std::string> frame_path;
};

struct SearchHit {
    std::int64_t id = 0;
    double score = 0.0;  // float32 dot product with the query, widened
    std::int64_t media_file_id = 0;
    std::optional<double> timestamp_sec;
    std::optional<std::string> frame_path;
};

// Inserts or replaces the items' rows in one transaction, then adds them to the cache, in
// place of the rows they replaced. Every embedding must have EMBEDDING_DIM values
// (std::invalid_argument otherwise, before anything is written).
void upsert_embeddings(std::span<const EmbeddingItem> items);

// Removes all vectors of one media from the table and the cache.
void delete_by_media_id(std::int64_t media_file_id);

// Removes all vectors of several media with one statement, and from the cache. An empty list
// does nothing.
void delete_by_media_ids(std::span<const std::int64_t> media_file_ids);

// Removes the vectors of one media whose point ids are not in `kept_ids` (those an earlier state
// of its file left over), from the table and the cache.
void delete_points_except(std::int64_t media_file_id, std::span<const std::int64_t> kept_ids);

// Points the image vectors of one media at its file's new place (after a move or rename); the
// vectors themselves stay as they are.
void repoint_image_vectors(std::int64_t media_file_id, const std::string& file_path);

// Drops the cache; the next search reloads it. Call it after changing the table by any other
// way than the functions above.
void invalidate_cache();

// Starts loading the cache on a background thread (start-up calls it right after the schema).
// Searches that arrive meanwhile wait for the load; stores and deletions do not, and what they
// change meanwhile is applied when the load ends.
void start_loading_cache();

// Media id -> frame path of its first kept video frame (smallest point id with both a frame
// path and a timestamp). Media without one have no entry.
std::map<std::int64_t, std::string> get_first_frame_paths(std::span<const std::int64_t> media_file_ids);

// A stored video frame of one media.
struct StoredFrame {
    double timestamp_sec = 0.0;
    std::string frame_path;
};

// The frame of a media to show for `second`: the latest stored frame at or before it; without a
// second, its first kept frame (as get_first_frame_paths). Nothing when there is none.
std::optional<StoredFrame> get_frame_at(std::int64_t media_file_id, std::optional<double> second);

// A media's stored vector, as a query for finding what resembles it.
struct StoredVector {
    std::vector<float> embedding;
    std::optional<double> timestamp_sec;  // the frame's second; nothing for an image
};

// An image's vector; for a video, the kept frame nearest to `second` (the earlier of two as
// near), or its first kept frame without a second. Nothing when the media has no vector.
std::optional<StoredVector> get_stored_vector(std::int64_t media_file_id, std::optional<double> second);

// Number of rows in the table, those the cache passes over included.
std::int64_t count_embeddings();

// Distinct non-null frame paths of one or several media.
std::vector<std::string> get_frame_paths_for_media(std::int64_t media_file_id);
std::vector<std::string> get_frame_paths_for_medias(std::span<const std::int64_t> media_file_ids);

// Exact search: the top_k cached vectors with the highest dot product with the query, best
// first (order among equal scores undefined). media_file_id keeps only that media's vectors;
// timestamp_is_null true keeps only images, false only video frames (each kind has a matrix of
// its own, so only that one is read). Waits for, or runs, the load of the cache. A query of the
// wrong length is logged and gives no hits. excluded_media_id leaves that media's vectors out.
std::vector<SearchHit> search_vectors(std::span<const float> query_embedding, std::int64_t top_k = 60,
                                      std::optional<std::int64_t> media_file_id = std::nullopt,
                                      std::optional<bool> timestamp_is_null = std::nullopt,
                                      std::optional<std::int64_t> excluded_media_id = std::nullopt);

// Image hits and video-frame hits of one query, as search_vectors gives them with
// timestamp_is_null true and false, from one snapshot and one pass over the cache.
struct HitsByKind {
    std::vector<SearchHit> images, frames;
};
HitsByKind search_images_and_frames(std::span<const float> query_embedding, std::int64_t image_top_k,
                                    std::int64_t frame_top_k,
                                    std::optional<std::int64_t> excluded_media_id = std::nullopt);

}  // namespace larkmoor::vector_store
