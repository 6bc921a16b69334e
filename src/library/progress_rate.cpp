/*
 * Keeps one baseline, the count and time at which the current media and step were first seen, and
 * projects the average pace since then onto what is left.
 */
#include "library/progress_rate.h"

#include <algorithm>

namespace larkmoor::library {

std::optional<double> ProgressRate::observe(std::int64_t media_id, const std::string& step, std::int64_t done,
                                            std::int64_t total, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // A count that went back (the step began anew) measures from there.
    if (media_id != media_id_ || step != step_ || done < first_done_) {
        media_id_ = media_id;
        step_ = step;
        first_done_ = done;
        first_seen_ = now;
        return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(now - first_seen_).count();
    if (total <= 0 || done <= first_done_ || seconds < 1.0) return std::nullopt;
    const double per_second = static_cast<double>(done - first_done_) / seconds;
    // First seen at 20, now at 50 of 110 after 10 s: 3 per second, 60 left, so 20 s. A count past
    // the total gives 0.
    return static_cast<double>(std::max<std::int64_t>(0, total - done)) / per_second;
}

}  // namespace larkmoor::library
