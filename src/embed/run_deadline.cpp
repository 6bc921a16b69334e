/*
 * Stops inference runs that outlast their deadline. Each RunDeadline enters its run in a map
 * guarded by one mutex and takes it out again when destroyed. A single detached thread sleeps
 * until the nearest deadline in that map and then tells the run options that are due to terminate.
 * expired() looks the run up in the same map, so the answer has to be fetched while the
 * RunDeadline lives.
 */
#include "embed/run_deadline.h"

#include "core/logging.h"
#include "core/never_destroyed.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace larkmoor::onnx_runtime {
namespace {

using Clock = std::chrono::steady_clock;

struct Watched {
    Clock::time_point deadline;
    Ort::RunOptions* options;
    bool expired = false;
};

// One thread for every run of the process; started with the first run, never ended.
struct Watchdog {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, Watched> runs;
    std::uint64_t next_id = 1;
    bool started = false;

    void loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            auto next = Clock::time_point::max();
            const auto now = Clock::now();
            for (auto& [id, run] : runs) {
                // An expired run stays in the map until its RunDeadline goes, so that expired()
                // can find it; without this skip each pass would terminate it again.
                if (run.expired) continue;
                if (run.deadline <= now) {
                    try {
                        run.options->SetTerminate();
                        run.expired = true;
                    } catch (const std::exception& e) {
                        logging::lasting("utils.embedding_service").error("Cannot stop an inference run: {}", e.what());
                        run.expired = true;  // not tried again: the next pass would fail alike
                    }
                } else if (run.deadline < next) {
                    next = run.deadline;
                }
            }
            // A new run notifies, since its deadline may come before the one being slept for. A
            // spurious wake only costs another pass.
            if (next == Clock::time_point::max()) changed.wait(lock);
            else changed.wait_until(lock, next);
        }
    }
};

Watchdog& watchdog() {
    static NeverDestroyed<Watchdog> instance;
    return instance.get();
}

std::atomic<std::int64_t> g_deadline_ms{DEFAULT_RUN_DEADLINE.count()};

}  // namespace

RunDeadline::RunDeadline(Ort::RunOptions& options, std::chrono::milliseconds deadline) {
    Watchdog& w = watchdog();
    std::lock_guard lock(w.mutex);
    if (!w.started) {
        std::thread([&w] { w.loop(); }).detach();
        w.started = true;
    }
    id_ = w.next_id++;
    w.runs.emplace(id_, Watched{Clock::now() + deadline, &options});
    w.changed.notify_all();
}

RunDeadline::~RunDeadline() {
    Watchdog& w = watchdog();
    // The loop holds this mutex while it uses the options pointer, so once the entry is erased the
    // caller may destroy the options, but not before.
    std::lock_guard lock(w.mutex);
    w.runs.erase(id_);
}

bool RunDeadline::expired() const {
    Watchdog& w = watchdog();
    std::lock_guard lock(w.mutex);
    auto it = w.runs.find(id_);
    return it != w.runs.end() && it->second.expired;
}

std::chrono::milliseconds run_deadline() { return std::chrono::milliseconds(g_deadline_ms.load()); }

void _set_run_deadline_for_tests(std::chrono::milliseconds deadline) { g_deadline_ms = deadline.count(); }

}  // namespace larkmoor::onnx_runtime
