#include "indexer/indexer.h"

#include "core/config.h"
#include "core/logging.h"
#include "dao/indexing_attempts_dao.h"
#include "dao/media_file_dao.h"
#include "dao/media_file_scan.h"
#include "indexer/disk_full_requeue.h"
#include "indexer/error_codes.h"
#include "indexer/indexing_error.h"
#include "indexer/media_work.h"
#include "indexer/model_wait.h"
#include "indexer/worker_hold.h"
#include "indexer/pipelines.h"
#include "indexer/playback_copy.h"
#include "indexer/prefetch.h"
#include "core/never_destroyed.h"
#include "core/os_error.h"
#include "platform/descriptor.h"
#include "platform/opened_file.h"
#include "platform/exit_handlers.h"
#include "platform/remove_tree.h"
#include "platform/thread_priority.h"
#include "vector/vector_store.h"
#include "platform/paths.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace larkmoor::indexer {
namespace {

spdlog::logger& log() { return logging::lasting("utils.indexer"); }

// The queue and the worker's life share one lock, so that the worker's decision to end and an
// enqueue's decision whether a worker must be started can never pass each other: an id queued
// while the worker ends always finds either the old worker still taking it or a new one started.
struct WorkerState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::condition_variable idle;
    std::deque<std::int64_t> queue;
    std::size_t unfinished = 0;  // queued and not yet done
    bool worker_alive = false;
    int holds = 0;  // while above 0 the worker takes no id (a reset is under way)
    std::chrono::milliseconds idle_timeout{5000};
    std::function<void(std::int64_t)> turn_hook;

    std::mutex current_mutex;
    std::int64_t current_id = 0;

    // Playback copies, built by the worker while no media waits to be indexed. `copy_work`: the
    // worker is building one or is about to look for one (tests wait for it to end).
    bool copy_work = false;
    bool copy_running = false;
    std::stop_source copy_put_back;  // asked when media arrive to be indexed or a reset waits
    std::condition_variable copy_ended;
};

// Never destroyed: a worker that is still running while the process exits must not meet a
// destroyed queue.
WorkerState& state() {
    static NeverDestroyed<WorkerState> s;
    return s.get();
}

// Called with the queue lock held, so that taking an id and naming it as the current one are
// one step for anyone who looks under that lock.
void set_current_locked(std::int64_t id) {
    auto& s = state();
    std::lock_guard lock(s.current_mutex);
    s.current_id = id;
}

void process_copy(std::int64_t media_id, std::stop_token put_back);

// Builds one waiting playback copy when no media waits to be indexed and nothing holds the
// worker; false when there was none to build. After an unexpected failure (a database that
// refuses writes) copies rest until the worker starts again, so that no copy is tried in a loop.
bool build_one_waiting_copy(bool& copies_off) {
    auto& s = state();
    const auto nothing_to_build = [&] {
        std::lock_guard lock(s.mutex);
        s.copy_work = false;
        if (s.unfinished == 0) s.idle.notify_all();
        return false;
    };
    {
        std::lock_guard lock(s.mutex);
        if (!s.queue.empty() || s.holds > 0) return false;
    }
    if (copies_off) return nothing_to_build();
    std::optional<std::int64_t> id;
    try {
        id = dao::next_media_waiting_for_copy();
    } catch (const std::exception& e) {
        log().warn("Could not look for playback copies to build: {}", e.what());
        copies_off = true;
    }
    if (!id) return nothing_to_build();
    std::stop_token put_back;
    {
        std::lock_guard lock(s.mutex);
        if (!s.queue.empty() || s.holds > 0) return false;  // media arrived meanwhile: they come first
        s.copy_put_back = std::stop_source();
        put_back = s.copy_put_back.get_token();
        s.copy_running = true;
        set_current_locked(*id);
    }
    try {
        process_copy(*id, put_back);
    } catch (const std::exception& e) {
        logging::log_failure(log(), spdlog::level::err,
                             fmt::format("Unexpected error building the playback copy of media_id={}", *id), e);
        copies_off = true;
    } catch (...) {
        log().error("Unexpected error building the playback copy of media_id={}", *id);
        copies_off = true;
    }
    {
        std::lock_guard lock(s.mutex);
        s.copy_running = false;
        set_current_locked(0);
    }
    s.copy_ended.notify_all();
    return true;
}

void worker_loop() {
    auto& s = state();
    ::pthread_setname_np(::pthread_self(), "indexer-worker");
    platform::lower_this_thread_priority(10);
    ImagePrefetcher prefetcher;
    std::function<void(std::int64_t)> turn_hook;
    bool copies_off = false;
    while (true) {
        if (build_one_waiting_copy(copies_off)) continue;
        std::int64_t media_id = 0;
        std::int64_t next_id = 0;
        {
            std::unique_lock lock(s.mutex);
            const auto work = [&] { return !s.queue.empty() || s.copy_work; };
            if (!s.arrived.wait_for(lock, s.idle_timeout, [&] { return work() && s.holds == 0; })) {
                if (work()) continue;  // held, not idle: wait on
                s.worker_alive = false;
                break;
            }
            if (s.queue.empty()) continue;  // copies may wait: looked for first
            media_id = s.queue.front();
            s.queue.pop_front();
            if (!s.queue.empty()) next_id = s.queue.front();
            turn_hook = s.turn_hook;
            set_current_locked(media_id);
        }
        // The next image is decoded while this media is processed.
        _offer_prefetched(prefetcher.take(media_id));
        if (next_id != 0) prefetcher.start(next_id);
        if (turn_hook) turn_hook(media_id);
        try {
            _process_media(media_id);
        } catch (const std::exception& e) {
            logging::log_failure(log(), spdlog::level::err,
                                 fmt::format("Unexpected error processing media_id={}", media_id), e);
        } catch (...) {
            log().error("Unexpected error processing media_id={}", media_id);
        }
        _drop_offered();
        {
            std::lock_guard lock(s.mutex);
            set_current_locked(0);
            // Searchable first: with the queue empty, the copies that wait come next.
            if (--s.unfinished == 0) s.copy_work = true;
        }
    }
    log().info("Indexer worker thread exiting (queue empty)");
}

// The indexing of the media ended without taking the process with it.
void end_attempt(std::int64_t media_id) noexcept {
    try {
        dao::clear_indexing_attempts(media_id);
    } catch (const std::exception& e) {
        log().warn("media_id={}: could not clear its count of indexing attempts: {}", media_id, e.what());
    }
}

// A program that closes in order while a media is indexed: that media did not end the process.
void clear_attempt_at_exit() {
    static std::once_flag once;
    std::call_once(once, [] {
        add_exit_handler([] {
            if (const std::int64_t id = get_current_processing_id()) end_attempt(id);
        });
    });
}

// Called with the queue lock held.
void ensure_worker_started_locked() {
    auto& s = state();
    if (s.worker_alive) return;
    clear_attempt_at_exit();
    s.worker_alive = true;
    s.copy_work = true;
    try {
        std::thread(worker_loop).detach();
    } catch (...) {
        s.worker_alive = false;
        throw;
    }
    log().info("Indexer worker thread started");
}

// The media was deleted while it was being processed: what the pipelines wrote for it goes. Its
// id is never given out again, so nothing here can belong to another media.
void discard_output_of_deleted(std::int64_t media_id) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path frames = _frames_dir_for(media_id);
    if (fs::symlink_status(frames, ec).type() == fs::file_type::directory) {
        if (auto failure = remove_tree_best_effort(frames)) {
            log().warn("Failed to remove frames dir {}: {}", paths::text(frames), *failure);
        }
    }
    const std::string proxy = _proxy_path_for(media_id);
    for (const fs::path& file : {fs::path(proxy), fs::path(proxy + ".transcoding.mp4")}) {
        if (fs::symlink_status(file, ec).type() == fs::file_type::regular) fs::remove(file, ec);
    }
    try {
        vector_store::delete_by_media_id(media_id);
    } catch (const std::exception& e) {
        log().warn("media_id={}: could not remove the vectors of a deleted media: {}", media_id, e.what());
    }
    log().info("media_id={} was deleted while being indexed; stopped and removed its partial results", media_id);
}

void process_copy(std::int64_t media_id, std::stop_token put_back) {
    // Registered as indexing is: a deletion stops ffmpeg at once, and what was written goes.
    MediaWork work(media_id);
    try {
        _build_playback_copy(media_id, std::move(put_back));
    } catch (const MediaDeleted&) {
        // Nothing to record: the row is gone.
    } catch (...) {
        if (work.finish()) discard_output_of_deleted(media_id);
        throw;
    }
    if (work.finish()) discard_output_of_deleted(media_id);
}

void record_failure(std::int64_t media_id, const std::string& code, const std::string& detail) {
    // Also when the full disk keeps the failure from being recorded below.
    if (code == error_codes::DISK_FULL) requeue_when_space_returns(media_id);
    try {
        dao::update_media_status(media_id, "error", detail, code);
    } catch (const std::exception& e) {
        logging::log_failure(log(), spdlog::level::err,
                             fmt::format("media_id={}: could not record error state", media_id), e);
    }
}

}  // namespace

void enqueue_media(std::int64_t media_id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.queue.push_back(media_id);
    ++s.unfinished;
    // A copy being built waits: it is built again from the start once the queue is empty.
    if (s.copy_running) s.copy_put_back.request_stop();
    log().info("Enqueued media_id={} for indexing (queue size={})", media_id, s.queue.size());
    s.arrived.notify_one();
    ensure_worker_started_locked();
}

void index_media_file(std::int64_t media_id) { enqueue_media(media_id); }

bool is_worker_running() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.worker_alive;
}

std::int64_t get_current_processing_id() {
    auto& s = state();
    std::lock_guard lock(s.current_mutex);
    return s.current_id;
}

SourceCheck _check_source_readable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return {false, error_codes::SOURCE_MISSING, "File no longer exists: " + path};
    }
    if (!S_ISREG(st.st_mode)) return {false, error_codes::SOURCE_MISSING, "Not a regular file: " + path};
    if (st.st_size == 0) return {false, error_codes::SOURCE_EMPTY, "File is empty: " + path};
    try {
        // Through the one open that refuses the database files: closing a second descriptor of
        // one would drop SQLite's locks on it.
        const auto file = OpenedFile::open(path);
        char byte = 0;
        file->read_at(0, &byte, 1);
    } catch (const UntouchableFile&) {
        return {false, error_codes::SOURCE_UNREADABLE, OWN_DATABASE_DETAIL + path};
    } catch (const OsError& e) {
        const int error = e.error_number().value_or(EIO);
        return {false, error_codes::classify_errno(error), path + ": " + os_error_text(error, path)};
    }
    return {};
}

std::string _frames_dir_for(std::int64_t media_id) {
    return paths::text(config::get().data_dir / "frames" / std::to_string(media_id));
}

std::string _proxy_path_for(std::int64_t media_id) {
    return paths::text(config::get().data_dir / "proxies" / (std::to_string(media_id) + ".mp4"));
}

std::string _thumbs_dir_for(std::int64_t media_id) {
    return paths::text(config::get().data_dir / "thumbs" / std::to_string(media_id));
}

void _remove_thumbnails(std::int64_t media_id) {
    try {
        const std::string thumbs = _thumbs_dir_for(media_id);
        if (auto failure = remove_real_directory_best_effort(thumbs)) {
            log().warn("Failed to remove thumbnails dir {}: {}", thumbs, *failure);
        }
    } catch (const std::exception& e) {
        log().warn("Failed to remove thumbnails of media_id={}: {}", media_id, e.what());
    }
}

void _mark_frames_stale(std::int64_t media_id) {
    namespace fs = std::filesystem;
    const fs::path frames = _frames_dir_for(media_id);
    std::error_code ec;
    if (fs::symlink_status(frames, ec).type() != fs::file_type::directory) return;
    const fs::path marker = frames / FRAMES_STALE_MARKER;
    if (!std::ofstream(marker, std::ios::app)) {
        log().warn("media_id={}: could not mark its frames to be extracted anew at {}", media_id, paths::text(marker));
    }
}

namespace {

void process_registered_media(std::int64_t media_id) {
    auto row = dao::get_media_file_by_id(media_id);
    if (!row) {
        log().error("Media file {} not found, skipping", media_id);
        return;
    }
    if (row->status == "missing") {
        // A rescan found its file gone after it was queued; it is indexed again when it returns.
        log().info("media_id={}: its file is missing, skipping", media_id);
        return;
    }
    const std::string file_type = row->file_type;
    const std::string file_path = row->file_path;
    auto check = _check_source_readable(file_path);
    if (!check.ok) {
        dao::update_media_status(media_id, "error", check.detail, check.code);
        log().error("media_id={}: source unusable ({}) at {}", media_id, *check.code, file_path);
        return;
    }
    // Thumbnails of what the file was go now, even if its indexing has to wait: the next one is
    // made from the file as it is.
    _remove_thumbnails(media_id);
    // Without the picture model nothing can be indexed, and nothing is wrong with the file: it
    // stays pending until the models arrive.
    if (set_aside_while_models_missing(media_id)) return;
    // Marked to be indexed again (a re-index asked for, perhaps cut short by the end of the
    // program): its frames, if any, were kept under an earlier choice. Marked before the status
    // below clears the wish, so that an end in between leaves both.
    if (file_type == "video" && dao::is_reindex_wanted(media_id)) _mark_frames_stale(media_id);
    try {
        throw_if_deleted(media_id);
        // Written before the work starts: if it ends the process, the next start knows.
        dao::count_indexing_attempt(media_id);
        dao::update_media_status(media_id, "indexing");
        log().info("Indexing media_id={} type={} path={}", media_id, file_type, file_path);
        if (file_type == "image") {
            _index_image(media_id, file_path);
        } else if (file_type == "video") {
            _index_video(media_id, file_path);
        }
    } catch (const MediaDeleted&) {
        // Nothing to record: the row is gone.
    } catch (const IndexingError& e) {
        if (is_deleted(media_id)) return;  // a failure the deletion caused is none of the media's
        log().error("media_id={} failed ({}): {}", media_id, e.code(), e.detail());
        record_failure(media_id, e.code(), e.detail());
    } catch (const std::exception& e) {
        if (is_deleted(media_id)) return;
        logging::log_failure(log(), spdlog::level::err,
                             fmt::format("Error indexing media_id={}: {}", media_id, e.what()), e);
        record_failure(media_id, error_codes::classify_failure(e, error_codes::UNKNOWN), e.what());
    }
}

}  // namespace

void _process_media(std::int64_t media_id) {
    // Registered before the row is read: a deletion from here on is seen by every later step.
    MediaWork work(media_id);
    try {
        process_registered_media(media_id);
    } catch (...) {
        end_attempt(media_id);
        if (work.finish()) discard_output_of_deleted(media_id);
        throw;
    }
    end_attempt(media_id);
    if (work.finish()) discard_output_of_deleted(media_id);
}

WorkerHold::WorkerHold() = default;

WorkerHold::WorkerHold(WorkerHold&& other) noexcept : active_(std::exchange(other.active_, false)) {}

WorkerHold::~WorkerHold() {
    if (!active_) return;
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        --s.holds;
    }
    s.arrived.notify_all();
}

void start_copy_work() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.copy_work = true;
    s.arrived.notify_one();
    ensure_worker_started_locked();
}

std::optional<WorkerHold> hold_worker_if_idle() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    // A copy being built gives way: it waits and is built again afterwards.
    if (s.copy_running) {
        s.copy_put_back.request_stop();
        s.copy_ended.wait_for(lock, std::chrono::seconds(10), [&] { return !s.copy_running; });
    }
    {
        std::lock_guard current(s.current_mutex);
        if (s.current_id != 0) return std::nullopt;
    }
    ++s.holds;
    WorkerHold hold;
    hold.active_ = true;
    return hold;
}

void _set_idle_timeout_for_tests(std::chrono::milliseconds timeout) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.idle_timeout = timeout;
}

void _set_turn_hook_for_tests(std::function<void(std::int64_t)> hook) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.turn_hook = std::move(hook);
}

bool _wait_until_idle(std::chrono::milliseconds limit) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    return s.idle.wait_for(lock, limit, [&] { return s.unfinished == 0 && !s.copy_work; });
}

}  // namespace larkmoor::indexer
