/*
 * Reads and writes media_files, whose rows follow a media from registration through indexing to
 * its playback copy. A new row is 'pending', becomes 'indexing' when the worker takes it and then
 * 'indexed' or 'error'; many functions pick or move rows by that status. playback_status runs
 * beside it with states of its own. Whole rows are selected with kColumns and built by
 * MediaFileRow::from_row. list_media_files needs several reads that agree and holds them in one
 * snapshot.
 */
#include "dao/media_file_dao.h"

#include "dao/media_list_query.h"

#include "db/engine.h"
#include "core/text.h"

#include <algorithm>
#include <unordered_map>

namespace larkmoor::dao {
namespace {

// from_row finds columns by name, so both lists change together. taken_utc, reindex_wanted and the
// file identity are left out and do not reach a MediaFileRow.
const char* kColumns =
    "id, filename, original_filename, file_type, file_path, source_path, file_size, duration, status, "
    "error_message, error_code, import_job_id, frames_total, frames_extracted, frames_indexed, "
    "transcode_progress, created_at, updated_at, taken_at, width, height, playback_status, playback_error_code, "
    "playback_error_message";

std::vector<MediaFileRow> to_rows(const std::vector<db::Row>& rows) {
    std::vector<MediaFileRow> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(MediaFileRow::from_row(r));
    return out;
}

// where is pasted into the SQL, so callers give a fixed condition and put the values into params.
std::optional<MediaFileRow> select_one(const std::string& where, const db::Params& params) {
    auto conn = db::connect();
    auto row = conn->query_one(std::string("SELECT ") + kColumns + " FROM media_files WHERE " + where, params);
    if (!row) return std::nullopt;
    return MediaFileRow::from_row(*row);
}


// Builds the value for an "IN :ids" condition, in which a repeated id selects its row once.
db::List id_list(const std::vector<std::int64_t>& media_ids) {
    db::List ids;
    ids.values.reserve(media_ids.size());
    for (auto id : media_ids) ids.values.emplace_back(id);
    return ids;
}

// Several reads that must see the same state of the table. Ends (without changing anything)
// when it leaves scope, also on failure.
class ReadSnapshot {
public:
    // A plain BEGIN in SQLite is deferred: the state is fixed by the first SELECT after it. BEGIN
    // fails inside an open transaction, so snapshots on one connection cannot be nested.
    explicit ReadSnapshot(db::Connection& conn) : conn_(conn) { conn_.execute("BEGIN"); }
    ~ReadSnapshot() {
        try {
            conn_.execute("COMMIT");
        } catch (...) {
            // Nothing was written: a failed end leaves nothing to undo.
        }
    }
    // A copy would send a second COMMIT for the same BEGIN.
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    // Not owned: the connection has to outlive the snapshot, so it is declared before it.
    db::Connection& conn_;
};

// A part of an identity as SQLite keeps it: file numbers are 64-bit unsigned, stored bit for bit.
template <class Part>
db::Param identity_part(const std::optional<FileIdentity>& identity, Part FileIdentity::*part) {
    // An unknown identity becomes NULL in each of the three columns.
    if (!identity) return nullptr;
    // The bits are kept: the unsigned 18446744073709551615 is stored as -1, and casting -1 back
    // gives the same number.
    return static_cast<std::int64_t>((*identity).*part);
}

}  // namespace

MediaFileRow MediaFileRow::from_row(const db::Row& row) {
    MediaFileRow m;
    m.id = row.integer("id");
    m.filename = row.text("filename");
    m.original_filename = row.text("original_filename");
    m.file_type = row.text("file_type");
    m.file_path = row.text("file_path");
    m.source_path = row.text_or_null("source_path");
    m.file_size = row.integer("file_size");
    m.duration = row.real_or_null("duration");
    m.status = row.text("status");
    m.error_message = row.text_or_null("error_message");
    m.error_code = row.text_or_null("error_code");
    m.import_job_id = row.text_or_null("import_job_id");
    m.frames_total = row.integer("frames_total");
    m.frames_extracted = row.integer("frames_extracted");
    m.frames_indexed = row.integer("frames_indexed");
    m.transcode_progress = row.integer("transcode_progress", -1);
    m.created_at = row.text("created_at");
    m.updated_at = row.text("updated_at");
    m.taken_at = row.text_or_null("taken_at");
    m.width = row.int_or_null("width");
    m.height = row.int_or_null("height");
    m.playback_status = row.text_or_null("playback_status");
    m.playback_error_code = row.text_or_null("playback_error_code");
    m.playback_error_message = row.text_or_null("playback_error_message");
    return m;
}

OrderedJson MediaFileRow::to_dict() const {
    OrderedJson j = OrderedJson::object();
    j["id"] = id;
    j["filename"] = filename;
    j["original_filename"] = original_filename;
    j["file_type"] = file_type;
    j["file_path"] = file_path;
    j["source_path"] = json_or_null(source_path);
    j["file_size"] = file_size;
    j["duration"] = json_or_null(duration);
    j["status"] = status;
    j["error_message"] = json_or_null(error_message);
    j["error_code"] = json_or_null(error_code);
    j["import_job_id"] = json_or_null(import_job_id);
    j["frames_total"] = frames_total;
    j["frames_extracted"] = frames_extracted;
    j["frames_indexed"] = frames_indexed;
    j["transcode_progress"] = transcode_progress;
    j["created_at"] = created_at;
    j["updated_at"] = updated_at;
    j["taken_at"] = json_or_null(taken_at);
    j["width"] = json_or_null(width);
    j["height"] = json_or_null(height);
    const bool video = file_type == "video";
    // A null playback_status compares unequal to the constant, so failed is false for it. The
    // error pair is shown only for a failed video, whatever older values the row holds.
    const bool failed = video && playback_status == PLAYBACK_FAILED;
    j["playback_status"] = video ? json_or_null(playback_status) : OrderedJson(nullptr);
    j["playback_error_code"] = failed ? json_or_null(playback_error_code) : OrderedJson(nullptr);
    j["playback_error_message"] = failed ? json_or_null(playback_error_message) : OrderedJson(nullptr);
    return j;
}

MediaFileRow create_media_file(const NewMediaFile& media) {
    // One reading of the clock, so created_at and updated_at start out equal.
    const std::string now = now_text();
    auto conn = db::connect();
    conn->execute(
        "INSERT INTO media_files (filename, original_filename, file_type, file_path, source_path, file_size, "
        "duration, status, import_job_id, file_mtime_ns, file_device, file_inode, created_at, updated_at) "
        "VALUES (:filename, :original_filename, :file_type, :file_path, :source_path, :file_size, :duration, "
        "'pending', :import_job_id, :mtime, :device, :inode, :now, :now)",
        {{"filename", media.filename},
         {"original_filename", media.original_filename},
         {"file_type", media.file_type},
         {"file_path", media.file_path},
         {"source_path", db::opt(media.source_path)},
         {"file_size", media.file_size},
         {"duration", db::opt(media.duration)},
         {"import_job_id", db::opt(media.import_job_id)},
         {"mtime", identity_part(media.identity, &FileIdentity::modified_ns)},
         {"device", identity_part(media.identity, &FileIdentity::device)},
         {"inode", identity_part(media.identity, &FileIdentity::inode)},
         {"now", now}});
    // last_insert_rowid belongs to the connection, so the read has to use the conn that ran the
    // INSERT. Reading back also fills in the columns left to the table's defaults.
    auto row = conn->query_one(std::string("SELECT ") + kColumns + " FROM media_files WHERE id = :id",
                               {{"id", conn->last_insert_rowid()}});
    if (!row) throw db::DatabaseError(SQLITE_NOTFOUND, "inserted media row could not be read back");
    return MediaFileRow::from_row(*row);
}

std::optional<MediaFileRow> get_media_file_by_path(const std::string& file_path) {
    return select_one("file_path = :file_path", {{"file_path", file_path}});
}

// The flag tells whether this call made the row. Looking first settles a repeat without an insert;
// the unique constraint settles the race in which two callers both find nothing.
std::pair<MediaFileRow, bool> create_media_file_if_absent(const NewMediaFile& media) {
    if (auto existing = get_media_file_by_path(media.file_path)) return {*existing, false};
    try {
        return {create_media_file(media), true};
    } catch (const db::DatabaseError& e) {
        // Another registration of the same path came in between.
        if (text::ascii_lower(e.what()).find("unique") == std::string::npos) throw;
        // SQLite words this failure as "UNIQUE constraint failed: ...", and lowering makes the
        // search independent of case. The winner's row is returned as not created here.
        if (auto existing = get_media_file_by_path(media.file_path)) return {*existing, false};
        // No row at this path after all: the winner is gone again or another unique constraint was
        // hit, so the original error goes on.
        throw;
    }
}

std::optional<MediaFileRow> get_media_file_by_id(std::int64_t media_id) {
    return select_one("id = :id", {{"id", media_id}});
}

// Ids without a row are missing from the result, which follows no promised order, so callers match
// rows by id and not by position.
std::vector<MediaFileRow> get_media_files_by_ids(const std::vector<std::int64_t>& media_ids) {
    if (media_ids.empty()) return {};
    auto conn = db::connect();
    return to_rows(conn->query(std::string("SELECT ") + kColumns + " FROM media_files WHERE id IN :ids",
                               {{"ids", id_list(media_ids)}}));
}

// Works in three steps: count the matches, read the ids of one page in order from whichever end is
// nearer, then fetch the full rows for these ids. The second value is the count of all matches,
// not of the page.
std::pair<std::vector<MediaFileRow>, std::int64_t> list_media_files(std::int64_t page, std::int64_t page_size,
                                                                    const std::optional<std::string>& file_type,
                                                                    const std::optional<std::string>& status,
                                                                    MediaOrder order,
                                                                    const std::optional<std::string>& path_prefix) {
    const auto query = media_list_query(file_type, status, path_prefix);
    const std::string where = query.where();
    // A copy, since limit and offset are added to it after the count has run.
    auto params = query.params;

    auto conn = db::connect();
    ReadSnapshot snapshot(*conn);  // the total and the page agree
    const auto total = conn->query_one("SELECT COUNT(*) AS n FROM media_files" + where, params)->integer("n");
    // SQLite's own reading of the bounds: a negative offset starts at the first row, a negative
    // limit means no limit.
    const std::int64_t offset = std::max<std::int64_t>(0, (page - 1) * page_size);
    // Past the last row, and when nothing matches, only the total goes back. Below this line count
    // is at least 1.
    if (offset >= total || page_size == 0) return {{}, total};
    // Cut to the rows that exist: with 95 rows, page 10 of 10 has offset 90 and count 5. Reading
    // from the end with a limit of 10 would bring in 5 rows of page 9.
    const std::int64_t count = page_size < 0 ? total - offset : std::min(page_size, total - offset);
    const std::int64_t rows_after = total - offset - count;

    // An offset is a walk along the index, so a page in the second half is read from the end.
    const bool from_end = rows_after < offset;
    // In a folder SQLite takes the rows from the path index and sorts them all; for a folder that
    // holds much of the library, walking the order's index is cheaper.
    const bool walk = query.in_folder &&
                      walk_order_in_folder(order, query, static_cast<double>((from_end ? rows_after : offset) + count),
                                           static_cast<double>(total));
    const std::string page_where = query.where(walk);
    params.emplace_back("limit", count);
    // With 100 rows, page 9 of 10 has offset 80 and rows_after 10: the reversed order skips 10
    // rows instead of 80 and meets the page's rows last first.
    params.emplace_back("offset", from_end ? rows_after : offset);
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(count));
    // Sorting and skipping work on bare ids; the full columns are fetched below for one page only.
    conn->for_each("SELECT id FROM media_files" + page_where + " ORDER BY " + media_list_order(order, query.one_status, from_end) +
                       " LIMIT :limit OFFSET :offset",
                   params, [&](const db::Cursor& c) { ids.push_back(c.integer(0)); });
    if (from_end) std::reverse(ids.begin(), ids.end());

    // The IN query promises no order, so the rows are parked by id and then taken in the order of
    // ids.
    std::unordered_map<std::int64_t, MediaFileRow> by_id;
    for (const auto& r : conn->query(std::string("SELECT ") + kColumns + " FROM media_files WHERE id IN :ids",
                                     {{"ids", id_list(ids)}})) {
        auto row = MediaFileRow::from_row(r);
        by_id.emplace(row.id, std::move(row));
    }
    std::vector<MediaFileRow> rows;
    rows.reserve(ids.size());
    for (auto id : ids) {
        auto it = by_id.find(id);
        // The snapshot keeps the ids valid between both queries; an id without a row would be
        // dropped, not returned empty.
        if (it != by_id.end()) rows.push_back(std::move(it->second));
    }
    return {std::move(rows), total};
}

// All four columns are written, so an empty detail turns a stored value into NULL. With
// only_if_unknown the test is part of the UPDATE, so a date stored in the meantime is not
// overwritten.
void set_media_details(std::int64_t media_id, const MediaDetails& details, bool only_if_unknown) {
    db::connect()->execute(
        std::string("UPDATE media_files SET taken_at = :taken_at, taken_utc = :taken_utc, width = :width, "
                    "height = :height WHERE id = :id") +
            (only_if_unknown ? " AND taken_at IS NULL" : ""),
        {{"id", media_id},
         {"taken_at", db::opt(details.taken_at)},
         {"taken_utc", db::opt(details.taken_utc)},
         {"width", db::opt(details.width)},
         {"height", db::opt(details.height)}});
}

// Pages by id instead of by offset: if a batch ends at id 340, the caller passes 340 as after_id.
// A media that still has no taken_at after its turn is thus passed by and does not hold up the
// rest.
std::vector<MediaWithoutDetails> list_media_without_details(std::int64_t after_id, std::int64_t limit) {
    std::vector<MediaWithoutDetails> out;
    db::connect()->for_each(
        "SELECT id, file_type, file_path FROM media_files WHERE taken_at IS NULL AND id > :after "
        "AND status = 'indexed' ORDER BY id LIMIT :limit",
        {{"after", after_id}, {"limit", limit}}, [&](const db::Cursor& c) {
            out.push_back({c.integer(0), c.text(1), c.text(2)});
        });
    return out;
}

void update_media_status(std::int64_t media_id, const std::string& status,
                         const std::optional<std::string>& error_message, const std::optional<std::string>& error_code,
                         const std::optional<double>& duration) {
    // Each optional that is set adds its column; the others keep their values. "error" without
    // error fields therefore keeps the earlier message and code, while "indexed" without them
    // clears both.
    std::string sets = "status = :status, updated_at = :now";
    db::Params params{{"id", media_id}, {"status", status}, {"now", now_text()}};
    if (error_message) {
        sets += ", error_message = :error_message";
        params.emplace_back("error_message", *error_message);
    }
    if (error_code) {
        sets += ", error_code = :error_code";
        params.emplace_back("error_code", *error_code);
    }
    if (duration) {
        sets += ", duration = :duration";
        params.emplace_back("duration", *duration);
    }
    // Leaving the error state without new failure fields clears the old ones.
    if (status != "error" && !error_message && !error_code) sets += ", error_code = NULL, error_message = ''";
    // Taken by the worker: a wish to index it again is being fulfilled.
    if (status == "indexing") sets += ", reindex_wanted = 0";
    db::connect()->execute("UPDATE media_files SET " + sets + " WHERE id = :id", params);
}

// Stores absolute values, not increments. Fields left empty stay as they are, so one counter can
// be reported without resetting the others.
void update_media_progress(std::int64_t media_id, const MediaProgress& progress) {
    std::string sets;
    db::Params params{{"id", media_id}};
    auto add = [&](const char* column, const std::optional<std::int64_t>& value) {
        if (!value) return;
        sets += std::string(", ") + column + " = :" + column;
        params.emplace_back(column, *value);
    };
    add("frames_total", progress.frames_total);
    add("frames_extracted", progress.frames_extracted);
    add("frames_indexed", progress.frames_indexed);
    add("transcode_progress", progress.transcode_progress);
    // sets begins with a comma, which fits behind updated_at = :now; when it is empty, no
    // statement is sent and updated_at does not move.
    if (sets.empty()) return;
    params.emplace_back("now", now_text());
    db::connect()->execute("UPDATE media_files SET updated_at = :now" + sets + " WHERE id = :id", params);
}

void set_playback_status(std::int64_t media_id, const std::string& status,
                         const std::optional<std::string>& error_code, const std::optional<std::string>& error_message) {
    // Failure texts given with another status are dropped and the old ones overwritten with NULL,
    // so leaving the failed state clears them.
    const bool failed = status == PLAYBACK_FAILED;
    db::connect()->execute(
        "UPDATE media_files SET playback_status = :status, playback_error_code = :code, "
        "playback_error_message = :message, updated_at = :now WHERE id = :id",
        {{"id", media_id},
         {"status", status},
         {"code", failed ? db::opt(error_code) : db::Param(nullptr)},
         {"message", failed ? db::opt(error_message) : db::Param(nullptr)},
         {"now", now_text()}});
}

// Takes the lowest id and accepts 'building' rows too, so a repeated call can give the same media
// again until its playback_status moves on.
std::optional<std::int64_t> next_media_waiting_for_copy() {
    auto row = db::connect()->query_one(
        "SELECT id FROM media_files WHERE playback_status IN ('waiting', 'building') AND status = 'indexed' "
        "AND file_type = 'video' ORDER BY id LIMIT 1");
    if (!row) return std::nullopt;
    return row->integer("id");
}

// A 'building' copy is always put back, a 'failed' one only if its code is in codes.
int requeue_interrupted_copies(const std::vector<std::string>& codes) {
    db::List listed;
    for (const auto& c : codes) listed.values.emplace_back(c);
    if (listed.values.empty()) listed.values.emplace_back(std::string());  // an IN list needs one value
    return db::connect()->execute(
        "UPDATE media_files SET playback_status = 'waiting', playback_error_code = NULL, "
        "playback_error_message = NULL, transcode_progress = -1, updated_at = :now "
        "WHERE playback_status = 'building' OR (playback_status = 'failed' AND playback_error_code IN :codes)",
        {{"codes", listed}, {"now", now_text()}});
}

// Cannot tell a media being worked on from one left behind, so it must not run beside the indexing
// worker. Frame counters and indexing_attempts stay as they are.
int reset_stale_indexing() {
    return db::connect()->execute(
        "UPDATE media_files SET status = 'pending', updated_at = :now WHERE status = 'indexing'",
        {{"now", now_text()}});
}

std::vector<MediaFileRow> list_pending_media() {
    // created_at holds whole seconds, so id settles the order within one second.
    return to_rows(db::connect()->query(std::string("SELECT ") + kColumns +
                                        " FROM media_files WHERE status = 'pending' ORDER BY created_at ASC, id ASC"));
}

// update_media_status clears the wish when a media goes to 'indexing', which takes it off this
// list. One that is not 'indexed' is left out but keeps its wish.
std::vector<std::int64_t> list_media_waiting_to_reindex() {
    std::vector<std::int64_t> ids;
    db::connect()->for_each("SELECT id FROM media_files WHERE reindex_wanted = 1 AND status = 'indexed' ORDER BY id", {},
                            [&](const db::Cursor& c) { ids.push_back(c.integer(0)); });
    return ids;
}

bool delete_media_file(std::int64_t media_id) {
    return db::connect()->execute("DELETE FROM media_files WHERE id = :id", {{"id", media_id}}) > 0;
}

std::int64_t count_media_by_status(const std::string& status) {
    // COUNT yields one row even without a match, so the result can be read unchecked.
    return db::connect()
        ->query_one("SELECT COUNT(*) AS n FROM media_files WHERE status = :status", {{"status", status}})
        ->integer("n");
}

std::vector<std::int64_t> list_media_ids_by_status(const std::string& status, const std::optional<std::int64_t>& limit) {
    std::string sql = "SELECT id FROM media_files WHERE status = :status ORDER BY id ASC";
    db::Params params{{"status", status}};
    // Without a limit all matching ids come back; a limit of 0 gives none.
    if (limit) {
        sql += " LIMIT :limit";
        params.emplace_back("limit", *limit);
    }
    std::vector<std::int64_t> ids;
    db::connect()->for_each(sql, params, [&](const db::Cursor& c) { ids.push_back(c.integer(0)); });
    return ids;
}

int delete_media_by_status(const std::string& status) {
    return db::connect()->execute("DELETE FROM media_files WHERE status = :status", {{"status", status}});
}

int delete_media_files(const std::vector<std::int64_t>& media_ids) {
    if (media_ids.empty()) return 0;
    return db::connect()->execute("DELETE FROM media_files WHERE id IN :ids", {{"ids", id_list(media_ids)}});
}

// RETURNING names the rows this statement itself removed. An id that another caller deleted first
// is not in the result, which a SELECT before the DELETE could not promise.
std::vector<std::int64_t> delete_media_files_returning_ids(const std::vector<std::int64_t>& media_ids) {
    std::vector<std::int64_t> deleted;
    if (media_ids.empty()) return deleted;
    db::connect()->for_each("DELETE FROM media_files WHERE id IN :ids RETURNING id", {{"ids", id_list(media_ids)}},
                            [&](const db::Cursor& c) { deleted.push_back(c.integer(0)); });
    return deleted;
}

// Goes further than reset_stale_indexing: the failure and the frame counters are cleared as well.
// The playback columns, duration and indexing_attempts are not touched.
int reset_media_by_status(const std::string& from_status) {
    return db::connect()->execute(
        "UPDATE media_files SET status = 'pending', error_message = '', error_code = NULL, frames_indexed = 0, "
        "frames_total = 0, frames_extracted = 0, transcode_progress = -1, updated_at = :now "
        "WHERE status = :from_status",
        {{"from_status", from_status}, {"now", now_text()}});
}

std::vector<MediaFileRow> list_recoverable_error_media(const std::vector<std::string>& error_codes) {
    // No codes means no match. A row whose error_code is NULL never matches the IN list either.
    if (error_codes.empty()) return {};
    db::List codes;
    for (const auto& c : error_codes) codes.values.emplace_back(c);
    return to_rows(db::connect()->query(std::string("SELECT ") + kColumns +
                                            " FROM media_files WHERE status = 'error' AND error_code IN :codes "
                                            "ORDER BY id ASC",
                                        {{"codes", codes}}));
}

// instr compares literally and case-sensitively, so % and _ in fragment have no special meaning as
// they would in LIKE. A NULL message gives NULL and the row is left out.
std::vector<MediaFileRow> list_error_media_mentioning(const std::string& fragment) {
    return to_rows(db::connect()->query(std::string("SELECT ") + kColumns +
                                            " FROM media_files WHERE status = 'error' "
                                            "AND instr(error_message, :fragment) > 0 ORDER BY id ASC",
                                        {{"fragment", fragment}}));
}

std::int64_t count_media_total() {
    return db::connect()->query_one("SELECT COUNT(*) AS n FROM media_files")->integer("n");
}

int delete_all_media() {
    return db::connect()->execute("DELETE FROM media_files");
}

// An empty size or duration keeps the stored one. updated_at and the stored file identity are not
// changed.
void update_media_file_path(std::int64_t media_id, const std::string& file_path,
                            const std::optional<std::int64_t>& file_size, const std::optional<double>& duration) {
    std::string sets = "file_path = :file_path";
    db::Params params{{"id", media_id}, {"file_path", file_path}};
    if (file_size) {
        sets += ", file_size = :file_size";
        params.emplace_back("file_size", *file_size);
    }
    if (duration) {
        sets += ", duration = :duration";
        params.emplace_back("duration", *duration);
    }
    db::connect()->execute("UPDATE media_files SET " + sets + " WHERE id = :id", params);
}

}  // namespace larkmoor::dao
