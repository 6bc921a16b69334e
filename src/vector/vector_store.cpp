#include "vector/vector_store.h"

#include "core/logging.h"
#include "dao/frame_embedding_dao.h"
#include "db/engine.h"
#include "vector/embedding_blob.h"
#include "vector/id_list.h"
#include "vector/vector_cache.h"

#include <mutex>
#include <stdexcept>
#include <unordered_set>

namespace larkmoor::vector_store {
namespace {

// Serialises the writers: each one holds it across its table statement and its cache step.
//
// Without it, a deletion of a media could run between a store's INSERT and that store's cache
// step: the DELETE removes the new rows, the deletion's cache step finds none of them cached,
// and then the store appends them, leaving vectors whose rows are gone. With it the table
// statements and cache steps of two writers never interleave, so each cache step follows the
// table statement just before it. A load of the cache never takes it: while a load reads the
// table, the cache steps are queued and applied in order when it ends (see vector_cache.h).
// Order: _write_lock, then the cache's lock; a database connection is never held while
// waiting for the cache's lock.
std::mutex _write_lock;

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = logging::get("utils.vector_store");
    return instance;
}

// Rolls an open transaction back unless it was committed.
class Transaction {
public:
    explicit Transaction(db::Connection& conn) : conn_(conn) { conn_.execute("BEGIN IMMEDIATE"); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (open_) sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        conn_.execute("COMMIT");
        open_ = false;
    }

private:
    db::Connection& conn_;
    bool open_ = true;
};

void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) db::throw_sqlite(db, rc);
}

// The insert is prepared once and run for each item inside one transaction: every row or
// none, with no bound-parameter limit on the number of rows. Returns the rows it replaced, as
// they were, so that the cache can replace exactly those.
std::vector<ReplacedRow> insert_or_replace_rows(db::Connection& conn, std::span<const EmbeddingItem> items) {
    static const char* kExisting = "SELECT timestamp_sec IS NOT NULL FROM frame_embeddings WHERE id = ?";
    static const char* kSql =
        "INSERT OR REPLACE INTO frame_embeddings (id, media_file_id, timestamp_sec, frame_path, embedding, "
        "embedding_dim) VALUES (:id, :media_file_id, :timestamp_sec, :frame_path, :embedding, :embedding_dim)";
    sqlite3* db = conn.raw();
    std::vector<ReplacedRow> replaced;
    Transaction transaction(conn);
    {
        sqlite3_stmt* existing_raw = nullptr;
        const int existing_rc = sqlite3_prepare_v2(db, kExisting, -1, &existing_raw, nullptr);
        db::StatementHandle existing(existing_raw);
        check(db, existing_rc);
        sqlite3_stmt* raw = nullptr;
        const int rc = sqlite3_prepare_v2(db, kSql, -1, &raw, nullptr);
        db::StatementHandle stmt(raw);
        check(db, rc);
        auto slot = [&](const char* name) { return sqlite3_bind_parameter_index(raw, name); };
        const int id = slot(":id"), media = slot(":media_file_id"), timestamp = slot(":timestamp_sec"),
                  path = slot(":frame_path"), embedding = slot(":embedding"), dim = slot(":embedding_dim");
        for (const auto& item : items) {
            check(db, sqlite3_bind_int64(existing_raw, 1, item.id));
            const int found = sqlite3_step(existing_raw);
            if (found == SQLITE_ROW) replaced.push_back({item.id, sqlite3_column_int(existing_raw, 0) != 0});
            else if (found != SQLITE_DONE) db::throw_sqlite(db, found);
            check(db, sqlite3_reset(existing_raw));

            const db::Blob blob = _vector_to_blob(item.embedding);
            check(db, sqlite3_bind_int64(raw, id, item.id));
            check(db, sqlite3_bind_int64(raw, media, item.media_file_id));
            check(db, item.timestamp_sec ? sqlite3_bind_double(raw, timestamp, *item.timestamp_sec)
                                         : sqlite3_bind_null(raw, timestamp));
            check(db, item.frame_path ? sqlite3_bind_text64(raw, path, item.frame_path->data(),
                                                            item.frame_path->size(), SQLITE_TRANSIENT, SQLITE_UTF8)
                                      : sqlite3_bind_null(raw, path));
            check(db, sqlite3_bind_blob64(raw, embedding, blob.data(), blob.size(), SQLITE_TRANSIENT));
            check(db, sqlite3_bind_int64(raw, dim, static_cast<sqlite3_int64>(EMBEDDING_DIM)));
            const int step = sqlite3_step(raw);
            if (step != SQLITE_DONE) db::throw_sqlite(db, step);
            check(db, sqlite3_reset(raw));
        }
    }
    transaction.commit();
    return replaced;
}

}  // namespace

void upsert_embeddings(std::span<const EmbeddingItem> items) {
    if (items.empty()) return;
    for (const auto& item : items) {
        if (item.embedding.size() != EMBEDDING_DIM) {
            throw std::invalid_argument("embedding of point " + std::to_string(item.id) + " has " +
                                        std::to_string(item.embedding.size()) + " values, expected " +
                                        std::to_string(EMBEDDING_DIM));
        }
    }
    std::lock_guard writer(_write_lock);
    const auto replaced = insert_or_replace_rows(*db::connect(), items);
    _cache_store(items, replaced);
}

void delete_by_media_id(std::int64_t media_file_id) {
    {
        std::lock_guard writer(_write_lock);
        dao::delete_embeddings_for_media(media_file_id);
        const std::int64_t ids[] = {media_file_id};
        _cache_remove_media(ids);
    }
    logger()->info("Deleted embeddings for media_file_id={}", media_file_id);
}

void delete_by_media_ids(std::span<const std::int64_t> media_file_ids) {
    if (media_file_ids.empty()) return;
    {
        std::lock_guard writer(_write_lock);
        db::connect()->execute("DELETE FROM frame_embeddings WHERE media_file_id IN :ids",
                               {{"ids", _id_list(media_file_ids)}});
        _cache_remove_media(media_file_ids);
    }
    logger()->info("Deleted embeddings for {} media files", media_file_ids.size());
}

void delete_points_except(std::int64_t media_file_id, std::span<const std::int64_t> kept_ids) {
    const std::unordered_set<std::int64_t> kept(kept_ids.begin(), kept_ids.end());
    std::vector<ReplacedRow> gone;
    {
        std::lock_guard writer(_write_lock);
        std::vector<std::int64_t> ids;
        {
            auto conn = db::connect();
            conn->for_each("SELECT id, timestamp_sec IS NOT NULL FROM frame_embeddings WHERE media_file_id = :id",
                           {{"id", media_file_id}}, [&](const db::Cursor& c) {
                               if (kept.contains(c.integer(0))) return;
                               gone.push_back({c.integer(0), c.integer(1) != 0});
                               ids.push_back(c.integer(0));
                           });
            if (ids.empty()) return;
            conn->execute("DELETE FROM frame_embeddings WHERE id IN :ids", {{"ids", _id_list(ids)}});
        }
        _cache_remove_points(gone);
    }
    logger()->info("Deleted {} left-over embedding(s) of media_file_id={}", gone.size(), media_file_id);
}

void repoint_image_vectors(std::int64_t media_file_id, const std::string& file_path) {
    std::vector<EmbeddingItem> items;
    std::lock_guard writer(_write_lock);
    {
        auto conn = db::connect();
        conn->for_each(
            "SELECT id, embedding FROM frame_embeddings WHERE media_file_id = :id AND timestamp_sec IS NULL "
            "AND frame_path IS NOT :path",
            {{"id", media_file_id}, {"path", file_path}}, [&](const db::Cursor& c) {
                const auto [bytes, size] = c.blob(1);
                EmbeddingItem item;
                item.id = c.integer(0);
                item.media_file_id = media_file_id;
                item.frame_path = file_path;
                item.embedding = _blob_to_vector({static_cast<const std::uint8_t*>(bytes), size});
                // A vector of the wrong length is one the cache passes over; it is left as it is.
                if (item.embedding.size() == EMBEDDING_DIM) items.push_back(std::move(item));
            });
    }
    if (items.empty()) return;
    const auto replaced = insert_or_replace_rows(*db::connect(), items);
    _cache_store(items, replaced);
}

void start_loading_cache() {
    _start_background_load();
}

void invalidate_cache() {
    std::lock_guard writer(_write_lock);
    _drop_cache();
}

}  // namespace larkmoor::vector_store
