#pragma once
// The indexing queue and its single background worker. Media ids are queued from any thread; one
// worker thread, started on demand and gone after 5 idle seconds, indexes them one at a time at
// lowered priority. Log lines go to "utils.indexer".
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace larkmoor::indexer {

// Point ids of a media's vectors are media id * this, plus 0 (image) or a frame's position.
inline constexpr std::int64_t _POINT_ID_MULTIPLIER = 10000000;

// Queues the id and makes sure a worker runs; never waits for the indexing.
void enqueue_media(std::int64_t media_id);
// The same as enqueue_media.
void index_media_file(std::int64_t media_id);

// Makes sure a worker runs to build the playback copies that wait (at start).
void start_copy_work();

bool is_worker_running();
// The id being indexed, 0 while the worker is idle or absent.
std::int64_t get_current_processing_id();

struct SourceCheck {
    bool ok = true;
    std::optional<std::string> code;
    std::optional<std::string> detail;
};
// Whether the file can be indexed: it exists, is a regular file, is not empty and yields a byte,
// and is none of the program's own database files (refused without being opened).
SourceCheck _check_source_readable(const std::string& path);
// The detail recorded on a media whose file is the program's own database, before its path.
inline const std::string OWN_DATABASE_DETAIL = "This file is Larkmoor's own database and is never opened as media: ";

// Where a media's derived files live; nothing is created by asking.
std::string _frames_dir_for(std::int64_t media_id);
std::string _proxy_path_for(std::int64_t media_id);
std::string _thumbs_dir_for(std::int64_t media_id);  // its cached thumbnails

// A file in a frames directory saying that its frames were kept under an earlier choice of how
// many frames a video keeps: the next run of the media extracts them anew instead of reusing them.
inline constexpr const char* FRAMES_STALE_MARKER = "_stale";
// Puts that marker into the media's frames directory when there is one (nothing to reuse
// otherwise); never fails (a failure is logged). Safe while the worker uses the directory: the
// frames stay until the worker takes the media again.
void _mark_frames_stale(std::int64_t media_id);

// Removes a media's cached thumbnails (a real directory only, never what a link points to); never
// fails. The worker calls it when it starts indexing a media, so pictures made from an earlier
// state of its file are made again.
void _remove_thumbnails(std::int64_t media_id);

// Indexes one media: source check, status moves, the pipeline of its type, and every failure
// recorded on its row.
void _process_media(std::int64_t media_id);

// The idle time after which the worker ends (5 s; tests shorten it).
void _set_idle_timeout_for_tests(std::chrono::milliseconds timeout);
// Tests only: runs on the worker at the start of each media's turn, once the next queued image
// is being decoded ahead (empty: nothing runs).
void _set_turn_hook_for_tests(std::function<void(std::int64_t media_id)> hook);
// Waits until the queue is empty and nothing is being processed; false when `limit` ran out.
bool _wait_until_idle(std::chrono::milliseconds limit);

}  // namespace larkmoor::indexer
