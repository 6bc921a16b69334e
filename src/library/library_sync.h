#pragma once
// Keeping the library in step with its folders: rescans of library folders (see folder_rescan.h),
// queued from anywhere (start-up, the API, the file-system watcher) and run one at a time on one
// background thread at lowered priority, which ends when the queue is empty. Log lines go to
// "library.rescan".
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace larkmoor::library {

class LibraryFolderNotFound : public std::runtime_error {
public:
    explicit LibraryFolderNotFound(std::int64_t folder_id);
};

// Queues a rescan of the library folder `folder_id`, or of every library folder with nothing, and
// returns the ids of the folders that will be rescanned. A folder already waiting is not queued
// twice; one being rescanned now is rescanned once more after that pass, since the request may
// concern a place the pass has already walked past. Never waits for a rescan. Throws
// LibraryFolderNotFound for an id that is no library folder.
std::vector<std::int64_t> request_rescan(std::optional<std::int64_t> folder_id = std::nullopt);

// Whether a rescan of the folder is waiting or running.
bool rescan_pending(std::int64_t folder_id);

// Keeps rescans from running while it is held: a pass holds it throughout. hold_rescans() waits
// for a running pass to end; try_hold_rescans() does not own the lock when a pass runs.
std::unique_lock<std::mutex> hold_rescans();
std::unique_lock<std::mutex> try_hold_rescans();

// At start-up, after recovery: the folders of earlier folder imports become library folders (once
// per database), then every library folder is rescanned.
void start_library_sync();

// Waits until no rescan is waiting or running; false when `limit` ran out first.
bool _wait_until_rescans_done(std::chrono::milliseconds limit);

}  // namespace larkmoor::library
