#pragma once
// The vector cache: every stored vector with a valid length, image vectors and video-frame
// vectors each in a partition of their own, with the point id, media id, timestamp and frame
// path of each row beside it, and the number of rows of every media. Internal to vector_store.
//
// Life cycle: not loaded -> loading (in the background after start-up, or by a search) ->
// loaded; dropped back to not loaded by invalidate_cache() or a failure. Writers never wait
// for a load: their cache steps are queued while it runs and applied, in order, before the
// loaded rows are published. Searches that arrive during a load wait for it.
#include "vector/cache_partition.h"
#include "vector/vector_store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace larkmoor::vector_store {

// The rows of one partition as they were when the snapshot was taken.
struct PartitionView {
    std::shared_ptr<const CachePartition> pin;  // keeps the partition and marks a reader
    const CacheBlock* const* blocks = nullptr;
    const char* const* path_chunks = nullptr;
    std::size_t rows = 0;

    const CacheBlock& block(std::size_t row) const { return *blocks[row / kBlockRows]; }
};

// The cache as one search sees it: rows appended or removed after it was taken are not seen.
struct CacheSnapshot {
    PartitionView images, frames;
    std::uint32_t version = 0;

    std::size_t rows() const { return images.rows + frames.rows; }
    const PartitionView& of(bool frames_kind) const { return frames_kind ? frames : images; }
    // The hit for a row of one partition (score left at 0).
    SearchHit hit(bool frames_kind, std::size_t row) const;
    bool visible(bool frames_kind, std::size_t row) const {
        const auto& p = of(frames_kind);
        return p.block(row).visible(row % kBlockRows, version);
    }
};

// An existing row that a store replaced, as the table had it before the store.
struct ReplacedRow {
    std::int64_t id = 0;
    bool frame = false;
};

// Guards the cache's state; held only for short steps, never while the table is read.
extern std::mutex _lock;

// Whether the cache currently mirrors the table.
bool _is_loaded();
// A snapshot of the cache as it is, without loading: no rows when it is not loaded.
CacheSnapshot _snapshot_if_loaded();
// Called once, by the next load, after reading its first row, with no lock held. For tests.
void _set_load_hook(std::function<void()> hook);
// Tables with at least this many rows are loaded by two threads; for tests.
void _set_split_load_rows(std::size_t min_rows);
// Loads the cache unless it is loaded (waiting for a load that is running), then takes a
// snapshot. A failed load reaches the caller.
CacheSnapshot _acquire_snapshot();
// Starts loading on a background thread unless the cache is loaded or loading.
void _start_background_load();
// Returns once no background load is running any more.
void _wait_for_background_loads();
// Drops the cache: not loaded, no rows; a load that is running is discarded.
void _drop_cache();

// Cache steps of the writers, called after their table statement with the writers' lock held.
void _cache_store(std::span<const EmbeddingItem> items, std::span<const ReplacedRow> replaced);
void _cache_remove_media(std::span<const std::int64_t> media_file_ids);
void _cache_remove_points(std::span<const ReplacedRow> points);
// Whether any cached row belongs to this media; O(1).
bool _holds_media(std::int64_t media_file_id);

}  // namespace larkmoor::vector_store
