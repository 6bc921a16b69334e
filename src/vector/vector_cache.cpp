#include "vector/vector_cache.h"

#include "core/logging.h"
#include "db/engine.h"
#include "platform/thread_priority.h"
#include "vector/embedding_blob.h"

#include <bit>
#include <pthread.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace larkmoor::vector_store {
namespace {

constexpr std::size_t kBlobBytes = EMBEDDING_DIM * sizeof(float);

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = logging::get("utils.vector_store");
    return instance;
}

struct MediaRows {
    std::uint32_t images = 0;
    std::uint32_t frames = 0;
    std::uint32_t& of(bool frames_kind) { return frames_kind ? frames : images; }
};

// Everything one load produced, kept in step by the writers afterwards.
struct Contents {
    std::shared_ptr<CachePartition> images = std::make_shared<CachePartition>(false);
    std::shared_ptr<CachePartition> frames = std::make_shared<CachePartition>(true);
    std::unordered_map<std::int64_t, MediaRows> media;

    CachePartition& of(bool frames_kind) { return frames_kind ? *frames : *images; }
    std::size_t rows() const { return live(*images) + live(*frames); }
    static std::size_t live(const CachePartition& p) { return p.rows() - p.removed_rows() - p.padding_rows(); }
};

// Cache steps that arrived while a load was running, applied when it ends.
struct PendingStore {
    std::vector<EmbeddingItem> items;
};
struct PendingRemoval {
    std::vector<std::int64_t> media_ids;
};
struct PendingPointRemoval {
    std::vector<ReplacedRow> points;
};
using PendingStep = std::variant<PendingStore, PendingRemoval, PendingPointRemoval>;

enum class Status { not_loaded, loading, loaded };

// Everything below is guarded by _lock.
std::condition_variable g_changed;
Status g_status = Status::not_loaded;
std::uint64_t g_epoch = 0;  // changes with every load started and every drop
std::vector<PendingStep> g_pending;
std::optional<Contents> g_live;
// Rows removed from the live cache carry the version that removed them; a snapshot taken at
// version v still sees rows removed after it (removed_at > v).
std::uint32_t g_version = 0;
std::function<void()> g_load_hook;

// Background loads still running: what they use (the log's sinks, the database) must outlive them.
std::mutex g_loaders_mutex;
std::condition_variable g_loaders_done;
int g_loaders_running = 0;
// Tables with at least this many rows are read by two threads.
std::size_t g_split_min_rows = 100000;

// ---- changing a cache's contents (with _lock held, or on contents nobody else sees) ----------

void append_item(Contents& c, const EmbeddingItem& item) {
    const bool frame = item.timestamp_sec.has_value();
    std::optional<std::string_view> path;
    if (item.frame_path) path = *item.frame_path;
    if constexpr (std::endian::native == std::endian::little) {
        c.of(frame).append(item.id, item.media_file_id, item.timestamp_sec, path, item.embedding.data());
    } else {
        const db::Blob blob = _vector_to_blob(item.embedding);
        c.of(frame).append(item.id, item.media_file_id, item.timestamp_sec, path, blob.data());
    }
    ++c.media[item.media_file_id].of(frame);
}

void forget_row_of_media(Contents& c, std::int64_t media_id, bool frame) {
    auto it = c.media.find(media_id);
    if (it == c.media.end()) return;
    auto& n = it->second.of(frame);
    if (n > 0) --n;
    if (it->second.images == 0 && it->second.frames == 0) c.media.erase(it);
}

void remove_id(Contents& c, std::int64_t id, bool frame, std::uint32_t version) {
    CachePartition& p = c.of(frame);
    const auto row = p.find_id(id);
    if (row < 0) return;
    const auto r = static_cast<std::size_t>(row);
    const std::int64_t media_id = p.media_id(r);
    p.remove(r, version);
    forget_row_of_media(c, media_id, frame);
}

// Stores items: a row whose id is stored again is replaced (the last item with an id wins, as
// in the table). `replaced` names the cached rows to replace; with check_every_item each item's
// id is looked up in both partitions instead.
void store_items(Contents& c, std::span<const EmbeddingItem> items, std::span<const ReplacedRow> replaced,
                 bool check_every_item, std::uint32_t version) {
    for (const auto& r : replaced) remove_id(c, r.id, r.frame, version);
    std::unordered_set<std::int64_t> later;
    std::vector<const EmbeddingItem*> kept;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (later.insert(it->id).second) kept.push_back(&*it);
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (check_every_item) {
            remove_id(c, (*it)->id, false, version);
            remove_id(c, (*it)->id, true, version);
        }
        append_item(c, **it);
    }
}

void remove_media(Contents& c, std::span<const std::int64_t> media_ids, std::uint32_t version) {
    const std::unordered_set<std::int64_t> wanted(media_ids.begin(), media_ids.end());
    for (const bool frame : {false, true}) {
        std::size_t expected = 0;
        for (auto id : wanted) {
            if (auto it = c.media.find(id); it != c.media.end()) expected += it->second.of(frame);
        }
        CachePartition& p = c.of(frame);
        for (std::size_t r = 0; r < p.rows() && expected > 0; ++r) {
            if (!p.alive(r) || !wanted.contains(p.media_id(r))) continue;
            p.remove(r, version);
            --expected;
        }
    }
    for (auto id : wanted) c.media.erase(id);
}

// Reuses the room of removed rows in every partition that no search holds.
void compact_unread(Contents& c) {
    bool unread = true;
    for (CachePartition* p : {c.images.get(), c.frames.get()}) {
        if (p->readers.load(std::memory_order_acquire) == 0) p->compact();
        else unread = false;
    }
    // No snapshot remains, so no row carries an old version any more.
    if (unread) g_version = 0;
}

std::uint32_t next_version() {
    if (g_version + 1 >= kAlive) throw std::overflow_error("vector cache version exhausted");
    return ++g_version;
}

// ---- loading ----------------------------------------------------------------------------------

// Counts rows by media; rows arrive grouped by media, so most rows skip the hash lookup.
class MediaCounter {
public:
    explicit MediaCounter(Contents& c) : c_(c) {}
    void add(std::int64_t media_id, bool frame) {
        if (!last_ || media_id != last_id_) {
            last_ = &c_.media[media_id];
            last_id_ = media_id;
        }
        ++last_->of(frame);
    }

private:
    Contents& c_;
    MediaRows* last_ = nullptr;  // element references survive rehashing
    std::int64_t last_id_ = 0;
};

// The rows with first <= id <= last, in id order, each valid blob straight into its partition;
// the partitions are then marked as in id order.
// `hook`, if any, runs after the first row (or at the end when there is none).
void read_rows(Contents& c, std::int64_t first, std::int64_t last, std::function<void()> hook) {
    auto conn = db::connect();
    sqlite3* db = conn->raw();
    sqlite3_stmt* raw = nullptr;
    const char* sql =
        "SELECT id, media_file_id, timestamp_sec, frame_path, embedding FROM frame_embeddings "
        "WHERE id >= ?1 AND id <= ?2 ORDER BY id";
    const int prepared = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    db::StatementHandle stmt(raw);
    if (prepared != SQLITE_OK) db::throw_sqlite(db, prepared);
    sqlite3_bind_int64(raw, 1, first);
    sqlite3_bind_int64(raw, 2, last);
    MediaCounter counter(c);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        if (hook) std::exchange(hook, nullptr)();
        const std::int64_t id = sqlite3_column_int64(raw, 0);
        const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(raw, 4));
        if (bytes != kBlobBytes) {
            logger()->warn("Skipping embedding id={} with unexpected dim={}", id, bytes / sizeof(float));
            continue;
        }
        const bool frame = sqlite3_column_type(raw, 2) != SQLITE_NULL;
        std::optional<double> timestamp;
        if (frame) timestamp = sqlite3_column_double(raw, 2);
        std::optional<std::string_view> path;
        if (sqlite3_column_type(raw, 3) != SQLITE_NULL) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 3));
            path = std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, 3)));
        }
        const std::int64_t media_id = sqlite3_column_int64(raw, 1);
        c.of(frame).append(id, media_id, timestamp, path, sqlite3_column_blob(raw, 4));
        counter.add(media_id, frame);
    }
    if (rc != SQLITE_DONE) db::throw_sqlite(db, rc);
    c.images->mark_sorted();
    c.frames->mark_sorted();
    if (hook) hook();
}

// An id that splits the table into two halves of about the same number of rows, found on the
// small media index rather than the table; none for a table too small to be worth splitting.
std::optional<std::int64_t> split_id(std::size_t min_rows) {
    auto conn = db::connect();
    const auto counted = conn->query_one("SELECT count(*) AS n FROM frame_embeddings");
    const std::int64_t rows = counted ? counted->integer("n") : 0;
    if (rows < 2 || static_cast<std::size_t>(rows) < min_rows) return std::nullopt;
    const auto middle = conn->query_one(
        "SELECT id FROM frame_embeddings INDEXED BY ix_frame_embeddings_media "
        "ORDER BY media_file_id, id LIMIT 1 OFFSET :half",
        {{"half", rows / 2}});
    if (!middle) return std::nullopt;
    return middle->integer("id");
}

// One pass over the table in id order. A large table is read by two threads, each half into a
// cache of its own, and the upper half's blocks are then taken over as they are: reading and
// copying two gigabytes is work for both cores.
void read_table(Contents& c, std::size_t split_min_rows) {
    std::function<void()> hook;
    {
        std::lock_guard lock(_lock);
        hook = std::exchange(g_load_hook, nullptr);
    }
    constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
    std::optional<std::int64_t> split;
    try {
        split = split_id(split_min_rows);
    } catch (const std::exception& e) {
        logger()->warn("Reading the vector cache with one thread: {}", e.what());
    }
    if (!split) {
        read_rows(c, kFirst, kLast, std::move(hook));
    } else {
        Contents upper;
        std::exception_ptr upper_failure;
        std::thread reader([&] {
            ::pthread_setname_np(::pthread_self(), "cache-load");
            try {
                read_rows(upper, *split, kLast, nullptr);
            } catch (...) {
                upper_failure = std::current_exception();
            }
        });
        std::exception_ptr lower_failure;
        try {
            read_rows(c, kFirst, *split - 1, std::move(hook));
        } catch (...) {
            lower_failure = std::current_exception();
        }
        reader.join();
        if (lower_failure) std::rethrow_exception(lower_failure);
        if (upper_failure) std::rethrow_exception(upper_failure);
        c.images->append_partition(*upper.images);
        c.frames->append_partition(*upper.frames);
        for (const auto& [media_id, rows] : upper.media) {
            MediaRows& into = c.media[media_id];
            into.images += rows.images;
            into.frames += rows.frames;
        }
    }
}

void apply_pending(Contents& c) {
    for (const auto& step : g_pending) {
        if (const auto* store = std::get_if<PendingStore>(&step)) {
            store_items(c, store->items, {}, true, 0);
        } else if (const auto* removal = std::get_if<PendingRemoval>(&step)) {
            remove_media(c, removal->media_ids, 0);
        } else {
            for (const auto& point : std::get<PendingPointRemoval>(step).points) remove_id(c, point.id, point.frame, 0);
        }
    }
    c.images->compact();
    c.frames->compact();
}

// Loads with _lock released while the table is read. Returns with the cache loaded, or not
// loaded when a drop came in meanwhile (the caller decides whether to load again).
void load_from_table(std::unique_lock<std::mutex>& lock) {
    g_status = Status::loading;
    const std::uint64_t epoch = ++g_epoch;
    g_pending.clear();
    const std::size_t split_min_rows = g_split_min_rows;
    lock.unlock();
    Contents fresh;
    std::exception_ptr failure;
    try {
        read_table(fresh, split_min_rows);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    if (g_epoch != epoch) {
        g_changed.notify_all();
        return;
    }
    if (!failure) {
        try {
            apply_pending(fresh);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    g_pending.clear();
    if (failure) {
        g_status = Status::not_loaded;
        g_changed.notify_all();
        std::rethrow_exception(failure);
    }
    const std::size_t rows = fresh.rows();
    g_live.emplace(std::move(fresh));
    g_version = 0;
    g_status = Status::loaded;
    g_changed.notify_all();
    logger()->info("Vector cache loaded: {} embeddings", rows);
}

void ensure_loaded(std::unique_lock<std::mutex>& lock) {
    while (g_status != Status::loaded) {
        if (g_status == Status::loading) {
            g_changed.wait(lock);
        } else {
            load_from_table(lock);
        }
    }
}

PartitionView view_of(const std::shared_ptr<CachePartition>& p) {
    p->readers.fetch_add(1, std::memory_order_relaxed);
    PartitionView v;
    v.pin = std::shared_ptr<const CachePartition>(
        p.get(), [keep = p](const CachePartition*) { keep->readers.fetch_sub(1, std::memory_order_release); });
    v.blocks = p->blocks();
    v.path_chunks = p->path_chunks();
    v.rows = p->rows();
    return v;
}

// Runs a writer's cache step on the live cache; a failure there drops the cache, since the
// table already holds the change and a reload is the way back to it.
template <typename Step>
void change_live(const Step& step) {
    try {
        step(*g_live);
        compact_unread(*g_live);
    } catch (const std::exception& e) {
        logger()->error("Vector cache dropped after a failed update: {}", e.what());
        g_status = Status::not_loaded;
        ++g_epoch;
        g_live.reset();
    }
}

CacheSnapshot snapshot_locked() {
    CacheSnapshot s;
    s.images = view_of(g_live->images);
    s.frames = view_of(g_live->frames);
    s.version = g_version;
    return s;
}

}  // namespace

std::mutex _lock;

SearchHit CacheSnapshot::hit(bool frames_kind, std::size_t row) const {
    const PartitionView& p = of(frames_kind);
    const CacheBlock& b = p.block(row);
    const std::size_t i = row % kBlockRows;
    SearchHit h;
    h.id = b.ids[i];
    h.media_file_id = b.media_ids[i];
    if (frames_kind) h.timestamp_sec = b.timestamps[i];
    if (b.paths[i] != kNoPath) h.frame_path = PathArena::read(p.path_chunks, b.paths[i]);
    return h;
}

bool _is_loaded() {
    std::lock_guard lock(_lock);
    return g_status == Status::loaded;
}

CacheSnapshot _acquire_snapshot() {
    std::unique_lock lock(_lock);
    ensure_loaded(lock);
    return snapshot_locked();
}

CacheSnapshot _snapshot_if_loaded() {
    std::lock_guard lock(_lock);
    return g_status == Status::loaded ? snapshot_locked() : CacheSnapshot{};
}

void _set_load_hook(std::function<void()> hook) {
    std::lock_guard lock(_lock);
    g_load_hook = std::move(hook);
}

void _set_split_load_rows(std::size_t min_rows) {
    std::lock_guard lock(_lock);
    g_split_min_rows = min_rows;
}

void _start_background_load() {
    {
        std::lock_guard lock(_lock);
        if (g_status != Status::not_loaded) return;
    }
    {
        std::lock_guard running(g_loaders_mutex);
        ++g_loaders_running;
    }
    std::thread([] {
        ::pthread_setname_np(::pthread_self(), "cache-load");
        // Start-up and the first requests come first; a search that needs the cache waits for it
        // either way.
        platform::lower_this_thread_priority(10);
        try {
            std::unique_lock lock(_lock);
            // One attempt: a load that a drop discarded is left to the next search.
            if (g_status == Status::not_loaded) load_from_table(lock);
        } catch (const std::exception& e) {
            // The next search tries again and reports its own failure.
            logger()->error("Vector cache load failed: {}", e.what());
        }
        std::lock_guard running(g_loaders_mutex);
        --g_loaders_running;
        g_loaders_done.notify_all();
    }).detach();
}

void _wait_for_background_loads() {
    std::unique_lock running(g_loaders_mutex);
    g_loaders_done.wait(running, [] { return g_loaders_running == 0; });
}

void _drop_cache() {
    std::lock_guard lock(_lock);
    g_status = Status::not_loaded;
    ++g_epoch;
    g_pending.clear();
    g_live.reset();
    g_changed.notify_all();
}

void _cache_store(std::span<const EmbeddingItem> items, std::span<const ReplacedRow> replaced) {
    std::lock_guard lock(_lock);
    if (g_status == Status::loading) {
        g_pending.push_back(PendingStore{{items.begin(), items.end()}});
    } else if (g_status == Status::loaded) {
        change_live([&](Contents& c) { store_items(c, items, replaced, false, replaced.empty() ? g_version : next_version()); });
    }
}

void _cache_remove_media(std::span<const std::int64_t> media_file_ids) {
    std::lock_guard lock(_lock);
    if (g_status == Status::loading) {
        g_pending.push_back(PendingRemoval{{media_file_ids.begin(), media_file_ids.end()}});
    } else if (g_status == Status::loaded) {
        change_live([&](Contents& c) {
            // O(1) per media: only media with cached rows cost a pass over their partition.
            bool any = false;
            for (auto id : media_file_ids) any = any || c.media.contains(id);
            if (any) remove_media(c, media_file_ids, next_version());
        });
    }
}

void _cache_remove_points(std::span<const ReplacedRow> points) {
    if (points.empty()) return;
    std::lock_guard lock(_lock);
    if (g_status == Status::loading) {
        g_pending.push_back(PendingPointRemoval{{points.begin(), points.end()}});
    } else if (g_status == Status::loaded) {
        change_live([&](Contents& c) {
            const std::uint32_t version = next_version();
            for (const auto& point : points) remove_id(c, point.id, point.frame, version);
        });
    }
}

bool _holds_media(std::int64_t media_file_id) {
    std::lock_guard lock(_lock);
    return g_status == Status::loaded && g_live->media.contains(media_file_id);
}

}  // namespace larkmoor::vector_store
