#pragma once
// The media_files table: one row per registered media file.
#include "dao/common.h"
#include "db/value.h"
#include "platform/file_identity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace larkmoor::dao {

struct MediaFileRow {
    std::int64_t id = 0;
    std::string filename;
    std::string original_filename;
    std::string file_type;
    std::string file_path;
    std::optional<std::string> source_path;
    std::int64_t file_size = 0;
    std::optional<double> duration;
    std::string status;
    std::optional<std::string> error_message;
    std::optional<std::string> error_code;
    std::optional<std::string> import_job_id;
    std::int64_t frames_total = 0;
    std::int64_t frames_extracted = 0;
    std::int64_t frames_indexed = 0;
    std::int64_t transcode_progress = -1;
    std::string created_at;
    std::string updated_at;
    // When it was taken (ISO 8601, see indexer/taken_time.h) and its size as shown; unknown until
    // the worker or the background fill has read its file.
    std::optional<std::string> taken_at;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    // Videos: how the web view plays it (one of the PLAYBACK_* texts below); unknown until the
    // worker first looks at it, and for images. The failure fields are set only when "failed".
    std::optional<std::string> playback_status;
    std::optional<std::string> playback_error_code;
    std::optional<std::string> playback_error_message;

    static MediaFileRow from_row(const db::Row& row);
    // All 24 fields in order.
    OrderedJson to_dict() const;
};

// How a video plays. The original plays in the web view as it is; a copy is ready (and served
// instead); a copy is needed and waits for the worker; it is being built; building it failed.
inline constexpr const char* PLAYBACK_ORIGINAL = "original";
inline constexpr const char* PLAYBACK_COPY = "copy";
inline constexpr const char* PLAYBACK_WAITING = "waiting";
inline constexpr const char* PLAYBACK_BUILDING = "building";
inline constexpr const char* PLAYBACK_FAILED = "failed";

struct NewMediaFile {
    std::string filename;
    std::string original_filename;
    std::string file_type;
    std::string file_path;
    std::int64_t file_size = 0;
    std::optional<double> duration;
    std::optional<std::string> source_path;
    std::optional<std::string> import_job_id;
    // The file as it was found (its size above wins over the identity's): what a rescan compares.
    std::optional<FileIdentity> identity;
};

// What a media's file tells of it beyond its content.
struct MediaDetails {
    std::optional<std::string> taken_at;
    std::optional<std::int64_t> taken_utc;  // the instant of taken_at, Unix seconds: the sort key
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
};

// Orders of the library list.
enum class MediaOrder {
    status_then_added,  // being indexed, waiting, the rest; each newest first
    taken_newest,       // by date taken; media whose date is not known yet last
    taken_oldest,       // the reverse: those first
    added_newest,       // by registration
    added_oldest,
};

struct MediaProgress {
    std::optional<std::int64_t> frames_total;
    std::optional<std::int64_t> frames_extracted;
    std::optional<std::int64_t> frames_indexed;
    std::optional<std::int64_t> transcode_progress;
};

MediaFileRow create_media_file(const NewMediaFile& media);
std::optional<MediaFileRow> get_media_file_by_path(const std::string& file_path);
// (row, created): the existing row untouched, or a new one; safe when two registrations race.
std::pair<MediaFileRow, bool> create_media_file_if_absent(const NewMediaFile& media);
std::optional<MediaFileRow> get_media_file_by_id(std::int64_t media_id);
// The rows of those ids that exist, in no particular order; one statement, for lists of any length.
std::vector<MediaFileRow> get_media_files_by_ids(const std::vector<std::int64_t>& media_ids);
// Rows of one page in `order` (by default: indexing, pending, the rest, newest first) and the
// total; `path_prefix`, when given, keeps the rows whose file path begins with it.
std::pair<std::vector<MediaFileRow>, std::int64_t> list_media_files(std::int64_t page = 1, std::int64_t page_size = 20,
                                                                    const std::optional<std::string>& file_type = {},
                                                                    const std::optional<std::string>& status = {},
                                                                    MediaOrder order = MediaOrder::status_then_added,
                                                                    const std::optional<std::string>& path_prefix = {});
// Writes what the file told. With `only_if_unknown`, only into a row that has no date yet, so
// that a background fill never overwrites what the worker has read since.
void set_media_details(std::int64_t media_id, const MediaDetails& details, bool only_if_unknown = false);
struct MediaWithoutDetails {
    std::int64_t id = 0;
    std::string file_type;
    std::string file_path;
};
// Indexed media with no date yet, by id above `after_id`, at most `limit`. A file that failed has
// none to show: the worker could not read it, and its date is read when it is indexed at last.
std::vector<MediaWithoutDetails> list_media_without_details(std::int64_t after_id, std::int64_t limit);
void update_media_status(std::int64_t media_id, const std::string& status,
                         const std::optional<std::string>& error_message = {},
                         const std::optional<std::string>& error_code = {},
                         const std::optional<double>& duration = {});
void update_media_progress(std::int64_t media_id, const MediaProgress& progress);
// Sets how the video plays; the failure fields are kept only with PLAYBACK_FAILED.
void set_playback_status(std::int64_t media_id, const std::string& status,
                         const std::optional<std::string>& error_code = {},
                         const std::optional<std::string>& error_message = {});
// The oldest indexed video whose copy waits (or was being built), if any.
std::optional<std::int64_t> next_media_waiting_for_copy();
// At start: copies that were being built when the program ended, and failed ones whose cause
// (`codes`) may have gone, wait again. Returns how many.
int requeue_interrupted_copies(const std::vector<std::string>& codes);
int reset_stale_indexing();
std::vector<MediaFileRow> list_pending_media();
// Indexed media whose file changed and that wait to be indexed again (see media_file_scan.h).
std::vector<std::int64_t> list_media_waiting_to_reindex();
bool delete_media_file(std::int64_t media_id);
std::int64_t count_media_by_status(const std::string& status);
std::vector<std::int64_t> list_media_ids_by_status(const std::string& status,
                                                   const std::optional<std::int64_t>& limit = {});
int delete_media_by_status(const std::string& status);
// Deletes exactly these rows in one statement; returns how many existed. An empty list does nothing.
int delete_media_files(const std::vector<std::int64_t>& media_ids);
// The same, returning the ids of the rows that existed (each once, in no particular order).
std::vector<std::int64_t> delete_media_files_returning_ids(const std::vector<std::int64_t>& media_ids);
int reset_media_by_status(const std::string& from_status);
std::vector<MediaFileRow> list_recoverable_error_media(const std::vector<std::string>& error_codes);
// Failed media whose failure message contains `fragment`, oldest first.
std::vector<MediaFileRow> list_error_media_mentioning(const std::string& fragment);
std::int64_t count_media_total();
int delete_all_media();
void update_media_file_path(std::int64_t media_id, const std::string& file_path,
                            const std::optional<std::int64_t>& file_size = {},
                            const std::optional<double>& duration = {});

}  // namespace larkmoor::dao
