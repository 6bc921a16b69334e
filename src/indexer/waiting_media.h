#pragma once
// Media ids that wait for something (disk space, the models): added from any thread, taken all
// at once by whoever sees the wait end.
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

namespace larkmoor::indexer {

class WaitingMedia {
public:
    // Adds the id; true when none waited before.
    bool add(std::int64_t media_id) {
        std::lock_guard lock(mutex_);
        const bool first = ids_.empty();
        ids_.insert(media_id);
        return first;
    }

    // Adds the id when `still_waits` holds, asked under the lock that take_all takes too; whether
    // it was added.
    bool add_if(std::int64_t media_id, const std::function<bool()>& still_waits) {
        std::lock_guard lock(mutex_);
        if (!still_waits()) return false;
        ids_.insert(media_id);
        return true;
    }

    std::set<std::int64_t> take_all() {
        std::lock_guard lock(mutex_);
        return std::exchange(ids_, {});
    }

private:
    std::mutex mutex_;
    std::set<std::int64_t> ids_;
};

enum class WaitFor { disk_space, models };

// The process-wide set of the media that wait for `what`.
WaitingMedia& media_waiting_for(WaitFor what);

}  // namespace larkmoor::indexer
