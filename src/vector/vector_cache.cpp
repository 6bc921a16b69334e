#include "vector/vector_cache.h"

#include "core/logging.h"
#include "db/engine.h"
#include "vector/embedding_blob.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace larkmoor::vector_store {

std::recursive_mutex _lock;

namespace {

constexpr std::size_t kBlobBytes = EMBEDDING_DIM * sizeof(float);
// Room for appends after a load. Reserved address space only: pages nobody wrote cost no memory.
constexpr std::size_t kMinSpareRows = 256;

struct CacheState {
    bool loaded = false;
    std::shared_ptr<CacheColumns> columns;  // null while not loaded
    // Rows [0, sorted_rows) came from a load and are in ascending id order; ids appended later
    // are kept in appended_ids. Together they answer "is this id cached" without a scan.
    std::size_t sorted_rows = 0;
    std::unordered_set<std::int64_t> appended_ids;
};

CacheState g_cache;

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = logging::get("utils.vector_store");
    return instance;
}

std::size_t with_spare_room(std::size_t rows) {
    return rows + std::max(rows / 4, kMinSpareRows);
}

void append_row(CacheColumns& c, std::int64_t id, std::int64_t media_id, std::optional<double> timestamp,
                std::optional<std::string> frame_path, const float* values) {
    c.matrix.insert(c.matrix.end(), values, values + EMBEDDING_DIM);
    c.ids.push_back(id);
    c.media_ids.push_back(media_id);
    c.timestamps.push_back(timestamp);
    c.frame_paths.push_back(std::move(frame_path));
}

// A fresh generation holding the rows of `from` with room for `capacity` rows in all.
std::shared_ptr<CacheColumns> copy_with_capacity(const CacheColumns& from, std::size_t capacity) {
    auto to = std::make_shared<CacheColumns>(capacity);
    to->matrix.assign(from.matrix.begin(), from.matrix.end());
    to->ids.assign(from.ids.begin(), from.ids.end());
    to->media_ids.assign(from.media_ids.begin(), from.media_ids.end());
    to->timestamps.assign(from.timestamps.begin(), from.timestamps.end());
    to->frame_paths.assign(from.frame_paths.begin(), from.frame_paths.end());
    return to;
}

}  // namespace

CacheColumns::CacheColumns(std::size_t capacity_rows) : capacity(capacity_rows) {
    // Search addresses rows with 32-bit indices.
    if (capacity_rows > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("vector cache too large");
    matrix.reserve(capacity_rows * EMBEDDING_DIM);
    ids.reserve(capacity_rows);
    media_ids.reserve(capacity_rows);
    timestamps.reserve(capacity_rows);
    frame_paths.reserve(capacity_rows);
}

bool _is_loaded() {
    return g_cache.loaded;
}

void _ensure_loaded() {
    if (!g_cache.loaded) _load_cache();
}

void _load_cache() {
    std::shared_ptr<CacheColumns> columns;
    {
        auto conn = db::connect();
        // Only sizes the reservation; rows that arrive after the count still fit.
        auto count = conn->query_one("SELECT COUNT(*) AS n FROM frame_embeddings");
        const auto expected = static_cast<std::size_t>(std::max<std::int64_t>(0, count ? count->integer("n") : 0));
        columns = std::make_shared<CacheColumns>(with_spare_room(expected));
        alignas(64) float values[EMBEDDING_DIM];
        conn->for_each("SELECT id, media_file_id, timestamp_sec, frame_path, embedding FROM frame_embeddings "
                       "ORDER BY id",
                       {}, [&](const db::Cursor& row) {
                           const std::int64_t id = row.integer(0);
                           const auto [bytes, size] = row.blob(4);
                           if (size != kBlobBytes) {
                               logger()->warn("Skipping embedding id={} with unexpected dim={}", id,
                                              size / sizeof(float));
                               return;
                           }
                           // Rows written since the count: nobody sees this generation yet.
                           if (columns->ids.size() == columns->capacity) {
                               columns = copy_with_capacity(*columns, with_spare_room(columns->capacity));
                           }
                           _decode_floats(bytes, EMBEDDING_DIM, values);
                           append_row(*columns, id, row.integer(1),
                                      row.is_null(2) ? std::nullopt : std::optional<double>(row.real(2)),
                                      row.is_null(3) ? std::nullopt : std::optional<std::string>(row.text(3)),
                                      values);
                       });
    }
    const std::size_t rows = columns->ids.size();
    g_cache.columns = std::move(columns);
    g_cache.sorted_rows = rows;
    g_cache.appended_ids.clear();
    g_cache.loaded = true;
    logger()->info("Vector cache loaded: {} embeddings", rows);
}

void _drop_cache() {
    g_cache.loaded = false;
    g_cache.columns.reset();
    g_cache.sorted_rows = 0;
    g_cache.appended_ids.clear();
}

CacheSnapshot _snapshot() {
    CacheSnapshot s;
    if (!g_cache.loaded || !g_cache.columns) return s;
    const CacheColumns& c = *g_cache.columns;
    s.keep_alive = g_cache.columns;
    s.rows = c.ids.size();
    s.matrix = c.matrix.data();
    s.ids = c.ids.data();
    s.media_ids = c.media_ids.data();
    s.timestamps = c.timestamps.data();
    s.frame_paths = c.frame_paths.data();
    return s;
}

bool _holds_any_id(std::span<const EmbeddingItem> items) {
    if (!g_cache.columns) return false;
    const auto& ids = g_cache.columns->ids;
    const auto sorted_end = ids.begin() + static_cast<std::ptrdiff_t>(g_cache.sorted_rows);
    return std::any_of(items.begin(), items.end(), [&](const EmbeddingItem& item) {
        return std::binary_search(ids.begin(), sorted_end, item.id) || g_cache.appended_ids.contains(item.id);
    });
}

bool _holds_media(std::int64_t media_file_id) {
    if (!g_cache.columns) return false;
    const auto& media_ids = g_cache.columns->media_ids;
    return std::find(media_ids.begin(), media_ids.end(), media_file_id) != media_ids.end();
}

void _append_to_cache(std::span<const EmbeddingItem> items) {
    if (!g_cache.loaded || !g_cache.columns) throw std::logic_error("vector cache is not loaded");
    for (const auto& item : items) {
        if (item.embedding.size() != EMBEDDING_DIM) throw std::invalid_argument("embedding of the wrong length");
    }
    const std::size_t needed = g_cache.columns->ids.size() + items.size();
    if (needed > g_cache.columns->capacity) {
        // Searches may still read the full generation; the new rows go into a larger copy.
        g_cache.columns = copy_with_capacity(*g_cache.columns, std::max(needed, 2 * g_cache.columns->capacity));
    }
    g_cache.appended_ids.reserve(g_cache.appended_ids.size() + items.size());
    for (const auto& item : items) {
        append_row(*g_cache.columns, item.id, item.media_file_id, item.timestamp_sec, item.frame_path,
                   item.embedding.data());
        g_cache.appended_ids.insert(item.id);
    }
}

}  // namespace larkmoor::vector_store
