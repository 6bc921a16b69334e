/*
 * Requests put folder ids into one shared SyncState, and a detached worker, started on demand,
 * takes them from the front and makes the passes. Two mutexes divide the work: one guards the
 * bookkeeping and is held briefly, the other is held for a whole pass. Nothing here takes one
 * while holding the other, so asking for a rescan or for its state does not wait for a pass.
 */
#include "library/library_sync.h"

#include "core/logging.h"
#include "core/never_destroyed.h"
#include "dao/library_folder_dao.h"
#include "library/folder_rescan.h"
#include "library/library_folders.h"
#include "platform/thread_priority.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <set>
#include <string>
#include <thread>

namespace larkmoor::library {
namespace {

spdlog::logger& log() { return logging::lasting("library.rescan"); }

struct SyncState {
    std::mutex mutex;  // guards everything below
    std::condition_variable done;
    std::deque<std::int64_t> queue;
    // The same ids as in `queue`, for the test of membership; both change under one lock, so an id
    // waits at most once.
    std::set<std::int64_t> queued;
    std::optional<std::int64_t> running;
    std::set<std::int64_t> again;  // asked for while running: once more afterwards
    bool worker_alive = false;

    std::mutex pass;  // held by a pass throughout, and by those who keep passes off
};

// Never destroyed: a rescan still running while the process exits must not meet a destroyed queue.
SyncState& state() {
    static NeverDestroyed<SyncState> s;
    return s.get();
}

void run_pass(std::int64_t folder_id) {
    std::lock_guard pass(state().pass);
    // Looked up under the hold: a folder removed (or an index reset) meanwhile is not scanned.
    const auto folder = dao::get_library_folder(folder_id);
    if (!folder) return;
    // An offline folder keeps the time of its last real scan.
    if (rescan_folder(folder->path).online) dao::set_library_folder_scanned(folder_id);
}

void worker_loop() {
    auto& s = state();
    ::pthread_setname_np(::pthread_self(), "library-rescan");
    platform::lower_this_thread_priority(10);
    while (true) {
        std::int64_t folder_id = 0;
        {
            std::lock_guard lock(s.mutex);
            // The test and the clearing of worker_alive share one lock. A request thus either
            // queues its id before the test, and this thread takes it, or finds no worker alive
            // and starts one; no id is left waiting with nobody to take it.
            if (s.queue.empty()) {
                s.worker_alive = false;
                s.done.notify_all();
                return;
            }
            folder_id = s.queue.front();
            s.queue.pop_front();
            s.queued.erase(folder_id);
            // Set under the same lock that took the id out of `queued`, so rescan_pending() sees
            // no gap between waiting and running.
            s.running = folder_id;
        }
        // An exception leaving a thread's function would end the process. Caught here, it costs
        // one folder its pass and the loop goes on to the next.
        try {
            run_pass(folder_id);
        } catch (const std::exception& e) {
            logging::log_failure(log(), spdlog::level::err,
                                 fmt::format("Rescan of library folder {} failed", folder_id), e);
        } catch (...) {
            log().error("Rescan of library folder {} failed", folder_id);
        }
        std::lock_guard lock(s.mutex);
        s.running.reset();
        // Three requests for folder 7 during its own pass leave one entry in `again`, hence one
        // more pass, after the folders already waiting.
        if (s.again.erase(folder_id) > 0 && s.queued.insert(folder_id).second) s.queue.push_back(folder_id);
    }
}

// Called with the state's lock held.
void enqueue_locked(std::int64_t folder_id) {
    auto& s = state();
    if (s.running == folder_id) {
        s.again.insert(folder_id);
    } else if (s.queued.insert(folder_id).second) {
        s.queue.push_back(folder_id);
    }
    if (s.worker_alive) return;
    // Set before the thread exists, so that the next id queued under this lock does not start a
    // second worker.
    s.worker_alive = true;
    try {
        std::thread(worker_loop).detach();
    } catch (...) {
        // The ids stay queued; with the flag taken back, the next request tries to start a worker
        // again and that one takes them too.
        s.worker_alive = false;
        throw;
    }
}

}  // namespace

LibraryFolderNotFound::LibraryFolderNotFound(std::int64_t folder_id)
    : std::runtime_error("Library folder " + std::to_string(folder_id) + " not found") {}

std::vector<std::int64_t> request_rescan(std::optional<std::int64_t> folder_id) {
    std::vector<std::int64_t> ids;
    if (folder_id) {
        // Tested before anything is queued. A folder removed after this test is dropped by
        // run_pass, which looks it up again.
        if (!dao::get_library_folder(*folder_id)) throw LibraryFolderNotFound(*folder_id);
        ids.push_back(*folder_id);
    } else {
        for (const auto& folder : dao::list_library_folders()) ids.push_back(folder.id);
    }
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (auto id : ids) enqueue_locked(id);
    if (!ids.empty()) log().info("Rescan requested for {} library folder(s)", ids.size());
    return ids;
}

bool rescan_pending(std::int64_t folder_id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.queued.contains(folder_id) || s.running == folder_id;
}

std::unique_lock<std::mutex> hold_rescans() { return std::unique_lock(state().pass); }

std::unique_lock<std::mutex> try_hold_rescans() { return std::unique_lock(state().pass, std::try_to_lock); }

void start_library_sync() {
    try {
        // Adoption comes first, so that the folders it adds are in the list the request reads.
        adopt_imported_folders();
        request_rescan();
    } catch (const std::exception& e) {
        logging::log_failure(log(), spdlog::level::err, "Could not start the rescan of the library folders", e);
    }
}

bool _wait_until_rescans_done(std::chrono::milliseconds limit) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    return s.done.wait_for(lock, limit, [&] { return !s.worker_alive; });
}

}  // namespace larkmoor::library
