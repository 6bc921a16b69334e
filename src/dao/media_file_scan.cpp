/*
 * Reads and updates media_files rows for a rescan, which compares what was recorded about each
 * file with what is now on disk. Folder queries pair the kUnder condition with range_of, and
 * lookups that return ScannedMedia go through select and from_cursor. Updates that record a file's
 * state pair kSetState with state_params, so column text and bound names must change together.
 * Nothing is kept between calls: the rows hold the state. mark_media_missing stores the status
 * that media_file_found later clears, so a caller that wants to restore it must read it before
 * that call.
 */
#include "dao/media_file_scan.h"

#include "dao/common.h"
#include "db/engine.h"
#include "platform/paths.h"

#include <algorithm>

namespace larkmoor::dao {
namespace {

// from_cursor reads these columns by position, 0 for id up to 10 for reindex_wanted. Adding or
// moving one here means renumbering there.
const char* kColumns =
    "id, file_path, filename, file_type, status, status_before_missing, file_size, file_mtime_ns, file_device, "
    "file_inode, reindex_wanted";

// The paths that begin with `prefix`, as a range of the path index (see prefix_bounds).
const char* kUnder = "file_path >= :low AND file_path < :high";

// The names low and high are the placeholders of kUnder; the lower bound is inclusive and the
// upper one exclusive.
db::Params range_of(const std::string& prefix) {
    auto [low, high] = prefix_bounds(prefix);
    return {{"low", std::move(low)}, {"high", std::move(high)}};
}

// Keeps NULL apart from a recorded 0, and the cast undoes stored(): a column holding -1 comes back
// as 18446744073709551615.
std::optional<std::uint64_t> unsigned_or_null(const db::Cursor& c, int i) {
    if (c.is_null(i)) return std::nullopt;
    return static_cast<std::uint64_t>(c.integer(i));
}

ScannedMedia from_cursor(const db::Cursor& c) {
    ScannedMedia m;
    m.id = c.integer(0);
    m.file_path = c.text(1);
    m.filename = c.text(2);
    m.file_type = c.text(3);
    m.status = c.text(4);
    if (!c.is_null(5)) m.status_before_missing = c.text(5);
    m.file_size = c.integer(6);
    if (!c.is_null(7)) m.modified_ns = c.integer(7);
    m.device = unsigned_or_null(c, 8);
    m.inode = unsigned_or_null(c, 9);
    m.reindex_wanted = c.integer(10) != 0;
    return m;
}

// The text of `where` goes into the statement as it is and may end in an ORDER BY. Values belong
// in `params`, as the callers here do with paths and names.
std::vector<ScannedMedia> select(const std::string& where, const db::Params& params) {
    std::vector<ScannedMedia> out;
    db::connect()->for_each(std::string("SELECT ") + kColumns + " FROM media_files WHERE " + where, params,
                            [&](const db::Cursor& c) { out.push_back(from_cursor(c)); });
    return out;
}

// File numbers are 64-bit unsigned; SQLite keeps them bit for bit in a signed integer.
std::int64_t stored(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Binds the placeholders of kSetState plus :id and :now. The file numbers pass through stored() so
// that they compare equal to what was written earlier.
db::Params state_params(std::int64_t media_id, const FileIdentity& file) {
    return {{"id", media_id},
            {"size", file.size},
            {"mtime", file.modified_ns},
            {"device", stored(file.device)},
            {"inode", stored(file.inode)},
            {"now", now_text()}};
}

const char* kSetState = "file_size = :size, file_mtime_ns = :mtime, file_device = :device, file_inode = :inode";

}  // namespace

std::vector<ScannedMedia> list_media_under(const std::string& prefix) {
    return select(std::string(kUnder) + " ORDER BY file_path", range_of(prefix));
}

std::vector<ScannedMedia> get_scanned_media(const std::vector<std::int64_t>& media_ids) {
    // An empty list returns before any query is run. Otherwise the result follows the path order,
    // not the order of the ids given; an id without a row is simply absent, and a repeated id
    // yields its row once.
    if (media_ids.empty()) return {};
    db::List ids;
    ids.values.reserve(media_ids.size());
    for (auto id : media_ids) ids.values.emplace_back(id);
    return select("id IN :ids ORDER BY file_path", {{"ids", std::move(ids)}});
}

void for_each_media_state_under(const std::string& prefix, const std::function<void(const MediaFileState&)>& on_row) {
    // One object serves every row, so each field must be assigned on each pass, including
    // resetting to nothing on NULL; a field left out would carry over the previous row's value. A
    // callback that keeps a path or status must copy it.
    MediaFileState state;
    db::connect()->for_each(
        std::string("SELECT id, file_path, status, file_size, file_mtime_ns, file_device, file_inode FROM media_files "
                    "WHERE ") +
            kUnder + " ORDER BY file_path",
        range_of(prefix), [&](const db::Cursor& c) {
            state.id = c.integer(0);
            state.file_path = c.text_view(1);
            state.status = c.text_view(2);
            state.file_size = c.integer(3);
            state.modified_ns = c.is_null(4) ? std::nullopt : std::optional<std::int64_t>(c.integer(4));
            state.device = unsigned_or_null(c, 5);
            state.inode = unsigned_or_null(c, 6);
            on_row(state);
        });
}

std::vector<std::int64_t> list_media_ids_under(const std::string& prefix) {
    std::vector<std::int64_t> ids;
    db::connect()->for_each(std::string("SELECT id FROM media_files WHERE ") + kUnder + " ORDER BY id",
                            range_of(prefix), [&](const db::Cursor& c) { ids.push_back(c.integer(0)); });
    return ids;
}

FolderMediaCounts count_media_under(const std::string& prefix) {
    // An aggregate without GROUP BY yields one row even when nothing matches, so the row is used
    // unchecked. SUM over no rows is NULL, which COALESCE turns into 0. The comparison counts as 1
    // or 0: three rows with one missing give {3, 1}.
    auto row = db::connect()->query_one(std::string("SELECT COUNT(*) AS media, "
                                                    "COALESCE(SUM(status = 'missing'), 0) AS missing "
                                                    "FROM media_files WHERE ") +
                                            kUnder,
                                        range_of(prefix));
    return {row->integer("media"), row->integer("missing")};
}

// A NULL column never equals a value, so rows whose file state was never recorded do not match.
// Several rows can match, for instance hard links to one file.
std::vector<ScannedMedia> list_media_with_identity(const FileIdentity& file, const std::string& file_type) {
    return select(
        "file_inode = :inode AND file_device = :device AND file_size = :size AND file_mtime_ns = :mtime "
        "AND file_type = :type ORDER BY id",
        {{"inode", stored(file.inode)},
         {"device", stored(file.device)},
         {"size", file.size},
         {"mtime", file.modified_ns},
         {"type", file_type}});
}

// Compares neither device nor file number, so it can match a file whose number differs, such as
// one moved to another volume with its modification time kept.
std::vector<ScannedMedia> list_media_with_name_and_content(const std::string& filename, const std::string& file_type,
                                                           const FileIdentity& file) {
    return select(
        "filename = :name AND file_type = :type AND file_size = :size AND file_mtime_ns = :mtime ORDER BY id",
        {{"name", filename}, {"type", file_type}, {"size", file.size}, {"mtime", file.modified_ns}});
}

// Leaves updated_at and status as they were.
void record_file_state(std::int64_t media_id, const FileIdentity& file) {
    db::connect()->execute(std::string("UPDATE media_files SET ") + kSetState + " WHERE id = :id",
                           state_params(media_id, file));
}

void mark_media_changed(std::int64_t media_id, const FileIdentity& file, bool keep_indexed) {
    // Keeping it indexed leaves the frame counts alone, since they still describe the old vectors;
    // going back to pending resets them.
    const char* status = keep_indexed
                             ? ", status = 'indexed', reindex_wanted = 1"
                             : ", status = 'pending', reindex_wanted = 0, frames_total = 0, frames_extracted = 0, "
                               "frames_indexed = 0, transcode_progress = -1";
    db::connect()->execute(std::string("UPDATE media_files SET ") + kSetState + status +
                               ", status_before_missing = NULL, error_message = '', error_code = NULL, "
                               // Its copy went with its derived files; the next indexing decides anew.
                               "playback_status = NULL, playback_error_code = NULL, playback_error_message = NULL, "
                               "updated_at = :now WHERE id = :id",
                           state_params(media_id, file));
}

bool mark_media_missing(std::int64_t media_id) {
    // SQL evaluates the right-hand sides against the old row, so status_before_missing receives
    // the status from before this update. The condition on status stops a second call from
    // overwriting it with 'missing'; an unknown id also returns false.
    return db::connect()->execute(
               "UPDATE media_files SET status_before_missing = status, status = 'missing', updated_at = :now "
               "WHERE id = :id AND status != 'missing'",
               {{"id", media_id}, {"now", now_text()}}) > 0;
}

void media_file_found(std::int64_t media_id, const std::string& file_path, const FileIdentity& file,
                      const std::string& status) {
    auto params = state_params(media_id, file);
    params.emplace_back("path", file_path);
    params.emplace_back("name", paths::base_name(file_path));
    params.emplace_back("status", status);
    // Each fragment starts with a comma because it is appended to the SET list before WHERE. With
    // "indexed" only the failure is cleared, with "pending" the progress too, and with "error"
    // neither.
    std::string clear_failure = status == "error" ? "" : ", error_message = '', error_code = NULL";
    if (status == "pending") clear_failure += ", frames_total = 0, frames_extracted = 0, frames_indexed = 0, transcode_progress = -1";
    db::connect()->execute(std::string("UPDATE media_files SET ") + kSetState +
                               ", file_path = :path, source_path = :path, filename = :name, original_filename = :name, status = :status, "
                               "status_before_missing = NULL, updated_at = :now" +
                               clear_failure + " WHERE id = :id",
                           params);
}

bool is_reindex_wanted(std::int64_t media_id) {
    auto row = db::connect()->query_one("SELECT reindex_wanted AS wanted FROM media_files WHERE id = :id", {{"id", media_id}});
    return row && row->integer("wanted") != 0;
}

// Status is not changed by the statement, so RETURNING gives the one each row had when marked.
// Missing videos are left out. SQLite promises no order for RETURNING, hence the sort.
std::vector<MarkedForReindex> mark_videos_for_reindex() {
    std::vector<MarkedForReindex> marked;
    db::connect()->for_each(
        "UPDATE media_files SET reindex_wanted = 1, updated_at = :now WHERE file_type = 'video' AND reindex_wanted = 0 "
        "AND status IN ('indexed', 'indexing', 'pending', 'error') RETURNING id, status",
        {{"now", now_text()}}, [&](const db::Cursor& c) { marked.push_back({c.integer(0), c.text(1)}); });
    std::sort(marked.begin(), marked.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return marked;
}

}  // namespace larkmoor::dao
