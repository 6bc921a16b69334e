#pragma once
// What a folder watcher delivered, recorded for tests: every event in order, repeats collapsed
// as within one batch, and a wait for given events with a generous limit.
#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace larkmoor::folder_watch {
// How GoogleTest shows an event.
inline void PrintTo(const Event& e, std::ostream* out) {
    *out << kind_name(e.kind) << " " << e.path << " (root " << e.root << ")";
}
}  // namespace larkmoor::folder_watch

namespace larkmoor::test_support {

// Long enough for any loaded machine; a test that reaches it has failed anyway.
constexpr auto kFolderEventLimit = std::chrono::seconds(30);

inline std::string describe(const std::vector<folder_watch::Event>& events) {
    std::ostringstream out;
    for (const auto& e : events) {
        out << "\n  ";
        folder_watch::PrintTo(e, &out);
    }
    return out.str();
}

class FolderEvents {
public:
    folder_watch::Callback callback() {
        return [this](const std::vector<folder_watch::Event>& batch) {
            std::lock_guard lock(mutex_);
            for (const auto& e : batch) {
                // A mark written in one go may still report its closing after it was waited for.
                if (std::find(spent_.begin(), spent_.end(), e) != spent_.end()) continue;
                folder_watch::append_collapsed(events_, e);
            }
            arrived_.notify_all();
        };
    }

    // Waits for every one of `marks`; hands over everything before the last of them to arrive
    // (the marks left out) and forgets it.
    std::vector<folder_watch::Event> until(const std::vector<folder_watch::Event>& marks) {
        std::unique_lock lock(mutex_);
        std::size_t end = 0;
        const bool seen = arrived_.wait_for(lock, kFolderEventLimit, [&] {
            end = 0;
            for (const auto& mark : marks) {
                const auto found = std::find(events_.begin(), events_.end(), mark);
                if (found == events_.end()) return false;
                end = std::max(end, static_cast<std::size_t>(found - events_.begin()) + 1);
            }
            return true;
        });
        if (!seen) {
            ADD_FAILURE() << "never saw all of" << describe(marks) << "\nsaw" << describe(events_);
            end = events_.size();
        }
        std::vector<folder_watch::Event> before;
        for (std::size_t i = 0; i < end; ++i) {
            if (std::find(marks.begin(), marks.end(), events_[i]) == marks.end()) before.push_back(events_[i]);
        }
        events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(end));
        spent_.insert(spent_.end(), marks.begin(), marks.end());
        return before;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<folder_watch::Event> events_;
    std::vector<folder_watch::Event> spent_;
};

}  // namespace larkmoor::test_support
