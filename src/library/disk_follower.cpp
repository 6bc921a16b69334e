#include "library/disk_follower.h"

#include "core/config.h"
#include "core/logging.h"
#include "library/library_folders.h"
#include "library/library_sync.h"
#include "platform/debouncer.h"
#include "platform/folder_watch.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace larkmoor::library {
namespace {

spdlog::logger& log() { return logging::lasting("library.follow"); }

std::chrono::milliseconds settle_time() {
    const auto seconds = config::parse_whole_number("LIBRARY_SETTLE_SECONDS", config::env_or("LIBRARY_SETTLE_SECONDS", "2"));
    return std::chrono::milliseconds(std::max<std::int64_t>(0, seconds) * 1000);
}

class DiskFollower {
public:
    DiskFollower()
        : debouncer_(settle_time(), [this](const std::string& key) { rescan(key); }),
          watcher_([this](const std::vector<folder_watch::Event>& batch) { on_events(batch); }) {}

    // Watches the reachable library folders not yet watched; lets go of those no longer listed.
    // Folders watched after the first look are rescanned once settled: files may have come or
    // gone between their import (or their return) and the watch.
    void refresh_roots(bool first) {
        std::map<std::string, std::int64_t> wanted;
        for (const auto& folder : list_library_folders()) {
            if (folder.online) wanted[folder.path] = folder.id;
        }
        std::lock_guard lock(mutex_);
        for (auto it = watched_.begin(); it != watched_.end();) {
            if (wanted.count(it->first)) {
                ++it;
                continue;
            }
            watcher_.remove_root(it->first);
            it = watched_.erase(it);
        }
        for (const auto& [path, id] : wanted) {
            if (watched_.count(path)) continue;
            try {
                watcher_.add_root(path);
                watched_[path] = id;
                log().info("Following {}", path);
                if (!first) debouncer_.touch(path);
            } catch (const std::exception& e) {
                // Not watchable now (gone, or no watches left): a later look tries again.
                log().warn("Cannot follow {}: {}", path, e.what());
            }
        }
    }

private:
    void on_events(const std::vector<folder_watch::Event>& batch) {
        std::set<std::string> roots;
        for (const auto& event : batch) {
            if (event.kind == folder_watch::Kind::rescan) {
                // The watcher forgets a root that vanished: the next look at the list adds it again.
                std::lock_guard lock(mutex_);
                if (event.path == event.root) watched_.erase(event.root);
            }
            roots.insert(event.root);
        }
        for (const auto& root : roots) debouncer_.touch(root);
    }

    void rescan(const std::string& root) {
        try {
            const auto folder = library_folder_containing(root);
            if (!folder) return;  // taken out of the library meanwhile
            request_rescan(*folder);
        } catch (const std::exception& e) {
            logging::log_failure(log(), spdlog::level::err, "Could not rescan " + root, e);
        }
    }

    std::mutex mutex_;
    std::map<std::string, std::int64_t> watched_;
    folder_watch::Debouncer debouncer_;
    folder_watch::FolderWatcher watcher_;
};

}  // namespace

void start_following_disk(std::function<void()> once_watching) {
    // Lives as long as the process, like the server; its threads end with it.
    static DiskFollower* follower = nullptr;
    if (follower) return;
    try {
        follower = new DiskFollower();
    } catch (const std::exception& e) {
        logging::log_failure(log(), spdlog::level::err, "Cannot follow the library folders", e);
        if (once_watching) once_watching();
        return;
    }
    std::thread([once_watching = std::move(once_watching)] {
        for (bool first = true;; first = false) {
            try {
                follower->refresh_roots(first);
            } catch (const std::exception& e) {
                logging::log_failure(log(), spdlog::level::err, "Could not look at the library folders", e);
            }
            if (first && once_watching) once_watching();
            std::this_thread::sleep_for(FOLDER_LIST_INTERVAL);
        }
    }).detach();
}

}  // namespace larkmoor::library
