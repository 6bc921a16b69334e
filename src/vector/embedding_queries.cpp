// Read-only questions about the stored vectors, answered from the table.
#include "db/engine.h"
#include "vector/embedding_blob.h"
#include "vector/id_list.h"
#include "vector/vector_store.h"

namespace larkmoor::vector_store {

// The inner query picks one row id per media and the outer one reads that row's path. A media
// without such a row has no entry in the result.
std::map<std::int64_t, std::string> get_first_frame_paths(std::span<const std::int64_t> media_file_ids) {
    std::map<std::int64_t, std::string> first;
    // With no ids there is nothing to look up, so the database is not asked.
    if (media_file_ids.empty()) return first;
    // The smallest point id among a media's rows with a frame path and a timestamp is its first
    // kept video frame.
    db::connect()->for_each(
        "SELECT media_file_id, frame_path FROM frame_embeddings WHERE id IN ("
        "  SELECT MIN(id) FROM frame_embeddings"
        "   WHERE media_file_id IN :ids"
        "     AND frame_path IS NOT NULL AND timestamp_sec IS NOT NULL"
        "   GROUP BY media_file_id)",
        {{"ids", _id_list(media_file_ids)}},
        [&](const db::Cursor& row) { first[row.integer(0)] = row.text(1); });
    return first;
}

// Gives the last frame at or before the second: with frames at 0, 5 and 10, second 7 gives the one
// at 5. Without a second it is the frame with the smallest id. A second before the first frame
// gives nullopt, not the nearest later frame.
std::optional<StoredFrame> get_frame_at(std::int64_t media_file_id, std::optional<double> second) {
    const std::string frames_of_media =
        "SELECT timestamp_sec, frame_path FROM frame_embeddings"
        " WHERE media_file_id = :id AND frame_path IS NOT NULL AND timestamp_sec IS NOT NULL";
    // Among frames with the same timestamp the highest id wins.
    auto row = second ? db::connect()->query_one(frames_of_media + " AND timestamp_sec <= :t"
                                                                   " ORDER BY timestamp_sec DESC, id DESC LIMIT 1",
                                                 {{"id", media_file_id}, {"t", *second}})
                      : db::connect()->query_one(frames_of_media + " ORDER BY id LIMIT 1", {{"id", media_file_id}});
    if (!row) return std::nullopt;
    return StoredFrame{row->real_or_null("timestamp_sec").value_or(0.0), row->text("frame_path")};
}

// In SQL "timestamp_sec IS NOT NULL" is 0 for a row without a timestamp, so such a row sorts
// first, even when a second is given. Otherwise, with frames at 4 and 9, second 6 gives the one at
// 4, at distance 2 against 3.
std::optional<StoredVector> get_stored_vector(std::int64_t media_file_id, std::optional<double> second) {
    // An image's own vector comes before any frame; among frames, the nearest to the second (the
    // earlier of two as near), or the first kept one.
    const std::string order = second ? "ABS(timestamp_sec - :t), timestamp_sec, id" : "timestamp_sec, id";
    db::Params params{{"id", media_file_id}};
    // Bound only when the ordering text above names :t.
    if (second) params.emplace_back("t", *second);
    std::optional<StoredVector> found;
    db::connect()->for_each(
        "SELECT timestamp_sec, embedding FROM frame_embeddings WHERE media_file_id = :id"
        " ORDER BY timestamp_sec IS NOT NULL, " + order + " LIMIT 1",
        params, [&](const db::Cursor& row) {
            StoredVector v;
            // An unset timestamp tells the caller that the vector belongs to no moment of a video.
            if (!row.is_null(0)) v.timestamp_sec = row.real(0);
            const auto [bytes, size] = row.blob(1);
            // The values are copied out of the row's bytes here, while the cursor is still on the
            // row.
            v.embedding = _blob_to_vector({static_cast<const std::uint8_t*>(bytes), size});
            found = std::move(v);
        });
    return found;
}

// Counts rows of both kinds, with and without a timestamp.
std::int64_t count_embeddings() {
    auto row = db::connect()->query_one("SELECT COUNT(*) AS n FROM frame_embeddings");
    return row ? row->integer("n") : 0;
}

// Each path comes once, even if several rows share it. The query sets no order, so callers must
// not rely on one.
std::vector<std::string> get_frame_paths_for_media(std::int64_t media_file_id) {
    std::vector<std::string> paths;
    db::connect()->for_each(
        "SELECT DISTINCT frame_path FROM frame_embeddings WHERE media_file_id = :id AND frame_path IS NOT NULL",
        {{"id", media_file_id}}, [&](const db::Cursor& row) { paths.push_back(row.text(0)); });
    return paths;
}

// Paths are distinct over the whole set: one shared by two media comes once, and the result does
// not tell which media a path belongs to.
std::vector<std::string> get_frame_paths_for_medias(std::span<const std::int64_t> media_file_ids) {
    std::vector<std::string> paths;
    if (media_file_ids.empty()) return paths;
    db::connect()->for_each(
        "SELECT DISTINCT frame_path FROM frame_embeddings WHERE media_file_id IN :ids AND frame_path IS NOT NULL",
        {{"ids", _id_list(media_file_ids)}}, [&](const db::Cursor& row) { paths.push_back(row.text(0)); });
    return paths;
}

}  // namespace larkmoor::vector_store
