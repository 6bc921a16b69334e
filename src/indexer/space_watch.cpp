/*
 * Keeps a list of callbacks, each with the free space measured when it was registered, and one
 * detached thread that polls until the list is empty. Registering adds a callback and starts the
 * thread if none runs; the thread measures, takes out the callbacks whose space has come back and
 * calls them. List, interval and thread flag share one mutex, which is released while the disk is
 * asked and while callbacks run.
 */
#include "indexer/space_watch.h"

#include "core/config.h"
#include "core/logging.h"
#include "core/never_destroyed.h"
#include "db/engine.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace larkmoor::space_watch {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return logging::lasting("utils.indexer"); }

struct Waiting {
    std::function<void()> resume;
    std::uintmax_t free_then = 0;
};

struct WatchState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Waiting> waiting;
    bool thread_alive = false;
    std::chrono::milliseconds interval{2000};
};

// The detached watch thread may still use this while the process exits, so it is never destroyed.
WatchState& state() {
    static NeverDestroyed<WatchState> s;
    return s.get();
}

std::optional<std::uintmax_t> available_at(const fs::path& path) {
    std::error_code error;
    const auto space = fs::space(path, error);
    if (error) return std::nullopt;
    return space.available;
}

// The resumes whose space is back, taken out of the list; called with the lock held.
std::vector<Waiting> take_ready(WatchState& s, std::uintmax_t free_now) {
    std::vector<Waiting> ready;
    std::erase_if(s.waiting, [&](Waiting& w) {
        // Free space of 10,000,000 bytes at registration needs 14,194,304 now; an unknown figure
        // was stored as 0, so 4,194,304 is enough.
        if (free_now < w.free_then + SPACE_BACK_BYTES) return false;
        ready.push_back(std::move(w));
        return true;
    });
    return ready;
}

void run_ready(std::vector<Waiting>& ready) {
    for (auto& w : ready) {
        // Caught one by one, so a throwing callback does not keep those after it from running.
        try {
            w.resume();
        } catch (const std::exception& e) {
            logging::log_failure(log(), spdlog::level::err, "Resuming work after a full disk failed", e);
        } catch (...) {
            log().error("Resuming work after a full disk failed");
        }
    }
}

void watch_loop() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    while (!s.waiting.empty()) {
        s.changed.wait_for(lock, s.interval);
        lock.unlock();
        const auto free_now = free_bytes();
        lock.lock();
        if (!free_now) continue;
        auto ready = take_ready(s, *free_now);
        if (ready.empty()) continue;
        log().info("Disk space is back ({} MB free): resuming work that failed for want of it", *free_now >> 20);
        // A callback may register again, which takes this mutex; the flag stays true meanwhile, so
        // no second thread starts and the loop finds the new entry.
        lock.unlock();
        run_ready(ready);
        lock.lock();
    }
    // Cleared under the same lock that found the list empty, so a registration is either seen by
    // this loop or starts a new thread.
    s.thread_alive = false;
}

void start_thread_locked(WatchState& s) {
    if (s.thread_alive) return;
    s.thread_alive = true;
    try {
        std::thread([] {
            try {
                watch_loop();
            } catch (const std::exception& e) {
                logging::log_failure(log(), spdlog::level::err, "The watch over free disk space stopped", e);
                // The loop's own lock was released as the exception left it, so taking the mutex
                // here cannot deadlock.
                std::lock_guard relock(state().mutex);
                state().thread_alive = false;
            }
        }).detach();
    } catch (...) {
        s.thread_alive = false;
        throw;
    }
}

}  // namespace

std::optional<std::uintmax_t> free_bytes() {
    std::optional<std::uintmax_t> least;
    auto consider = [&](const fs::path& path) {
        if (auto available = available_at(path); available && (!least || *available < *least)) least = available;
    };
    // Either may not be set up (a tool, a test): then the other alone, or nothing.
    try {
        consider(config::get().data_dir);
    } catch (const std::exception&) {
    }
    try {
        consider(fs::absolute(db::engine().file()).parent_path());
    } catch (const std::exception&) {
    }
    return least;
}

void resume_when_space_returns(std::function<void()> resume) {
    const std::uintmax_t free_then = free_bytes().value_or(0);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.waiting.push_back({std::move(resume), free_then});
    start_thread_locked(s);
}

std::size_t waiting() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.waiting.size();
}

void _set_poll_interval(std::chrono::milliseconds interval) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.interval = interval;
    s.changed.notify_all();
}

}  // namespace larkmoor::space_watch
