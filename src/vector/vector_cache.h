#pragma once
// The vector cache: every stored vector with a valid length, as one row-major float32 matrix
// with the point id, media id, timestamp and frame path of each row beside it. Internal to
// vector_store; everything here except _snapshot's result needs _lock held.
#include "vector/dot_kernel.h"
#include "vector/vector_store.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace larkmoor::vector_store {

// One generation of the cache's storage. Capacity is reserved when it is made and never
// exceeded, so appending never moves a row; rows below a published count are never written
// again. A search may therefore read them without the lock while writers append behind them.
struct CacheColumns {
    explicit CacheColumns(std::size_t capacity);

    std::size_t capacity;
    std::vector<float> matrix;  // row-major, EMBEDDING_DIM values per row
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> media_ids;
    std::vector<std::optional<double>> timestamps;
    std::vector<std::optional<std::string>> frame_paths;
};

// The first `rows` rows of one generation as they were when the snapshot was taken. Holding
// it keeps that generation alive; appends and drops made afterwards are not seen.
struct CacheSnapshot {
    std::shared_ptr<const CacheColumns> keep_alive;
    std::size_t rows = 0;
    const float* matrix = nullptr;
    const std::int64_t* ids = nullptr;
    const std::int64_t* media_ids = nullptr;
    const std::optional<double>* timestamps = nullptr;
    const std::optional<std::string>* frame_paths = nullptr;
};

// Guards the cache state. Re-entrant: a writer's cache step may call invalidate_cache().
extern std::recursive_mutex _lock;

// Whether the cache currently mirrors the table.
bool _is_loaded();
// Loads the cache from the table unless it is loaded.
void _ensure_loaded();
// Reads every row of the table in id order and publishes them as the cache.
void _load_cache();
// Clears the cache: not loaded, no rows.
void _drop_cache();
// The cache as it is now; no rows when it is not loaded.
CacheSnapshot _snapshot();
// Whether any cached row has one of these point ids.
bool _holds_any_id(std::span<const EmbeddingItem> items);
// Whether any cached row belongs to this media.
bool _holds_media(std::int64_t media_file_id);
// Appends the items as new rows, in order. The cache must be loaded.
void _append_to_cache(std::span<const EmbeddingItem> items);

}  // namespace larkmoor::vector_store
