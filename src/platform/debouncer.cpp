/*
 * Reports a key once it has gone untouched for the settle time. touch records the time under the
 * mutex and wakes the worker thread, which sleeps until the earliest due time, takes the settled
 * keys out of the schedule and calls on_settled_ for each.
 */
#include "platform/debouncer.h"

#include "core/logging.h"

namespace larkmoor::folder_watch {

void SettleSchedule::touch(const std::string& key, SettleClock::time_point now) {
    auto& last = last_touch_[key];
    // An older time never moves a key's last touch back.
    if (now > last) last = now;
}

std::vector<std::string> SettleSchedule::take_settled(SettleClock::time_point now) {
    std::vector<std::string> settled;
    for (auto it = last_touch_.begin(); it != last_touch_.end();) {
        // With a settle time of 500 ms, touches at 0 and 300 ms settle at 800 ms.
        if (now - it->second >= settle_) {
            settled.push_back(it->first);
            it = last_touch_.erase(it);
        } else {
            ++it;
        }
    }
    return settled;
}

std::optional<SettleClock::time_point> SettleSchedule::next_due() const {
    std::optional<SettleClock::time_point> due;
    for (const auto& [key, last] : last_touch_) {
        if (!due || last + settle_ < *due) due = last + settle_;
    }
    return due;
}

// The thread starts during construction, so thread_ must be declared after the members `run` uses.
Debouncer::Debouncer(SettleClock::duration settle, std::function<void(const std::string& key)> on_settled)
    : on_settled_(std::move(on_settled)), schedule_(settle), thread_([this] { run(); }) {}

Debouncer::~Debouncer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Waits for a running callback, so the callback must not destroy its own Debouncer. Keys still
    // waiting are dropped.
    thread_.join();
}

void Debouncer::touch(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        schedule_.touch(key, SettleClock::now());
    }
    changed_.notify_all();
}

// No wake-up is needed: the worker finds nothing settled and waits again. A key already taken is
// still reported.
void Debouncer::forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    schedule_.forget(key);
}

void Debouncer::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (const auto due = schedule_.next_due()) {
            changed_.wait_until(lock, *due);
        } else {
            changed_.wait(lock);
        }
        if (stopping_) break;
        const auto settled = schedule_.take_settled(SettleClock::now());
        if (settled.empty()) continue;
        // The callback may touch keys again: it runs without the lock.
        lock.unlock();
        for (const auto& key : settled) {
            try {
                on_settled_(key);
            } catch (const std::exception& e) {
                logging::log_failure(logging::lasting("platform.folder_watch"), spdlog::level::err,
                                     "Handling settled folder " + key + " failed", e);
            }
        }
        // Touches made meanwhile are not lost, as the next round recomputes the due time.
        lock.lock();
    }
}

}  // namespace larkmoor::folder_watch
