#pragma once
// Waiting for things to settle: a key (a watched root) is reported once nothing has touched it
// for a settle time, so that a file still being written is looked at when it is complete, and a
// burst of events is looked at once.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace larkmoor::folder_watch {

using SettleClock = std::chrono::steady_clock;

// The bookkeeping alone, with the time passed in.
class SettleSchedule {
public:
    explicit SettleSchedule(SettleClock::duration settle) : settle_(settle) {}

    // `key` had something happen at `now`.
    void touch(const std::string& key, SettleClock::time_point now);
    // Forgets `key` without reporting it.
    void forget(const std::string& key) { last_touch_.erase(key); }
    // The keys quiet for the settle time at `now`, in key order; they are forgotten.
    std::vector<std::string> take_settled(SettleClock::time_point now);
    // When the next key settles, if any is waiting.
    std::optional<SettleClock::time_point> next_due() const;

private:
    SettleClock::duration settle_;
    std::map<std::string, SettleClock::time_point> last_touch_;
};

// The schedule with a thread of its own that calls `on_settled` for each key as it settles.
// Keys still waiting when it is destroyed are dropped.
class Debouncer {
public:
    Debouncer(SettleClock::duration settle, std::function<void(const std::string& key)> on_settled);
    ~Debouncer();
    Debouncer(const Debouncer&) = delete;
    Debouncer& operator=(const Debouncer&) = delete;

    void touch(const std::string& key);
    void forget(const std::string& key);

private:
    void run();

    std::function<void(const std::string&)> on_settled_;
    std::mutex mutex_;  // guards what follows
    std::condition_variable changed_;
    SettleSchedule schedule_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace larkmoor::folder_watch
