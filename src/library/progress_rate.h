#pragma once
// How long the step under way may still take, from the pace its own progress has kept since it
// was first seen. Fed by whoever looks at the progress (the queue state, polled by the interface).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace larkmoor::library {

class ProgressRate {
public:
    using Clock = std::chrono::steady_clock;

    // The seconds left for `step` of the media at `done` of `total`, once the step has advanced
    // for at least a second since it was first seen; none before, and none when `total` is 0. A
    // new media or step starts a new measurement.
    std::optional<double> observe(std::int64_t media_id, const std::string& step, std::int64_t done,
                                  std::int64_t total, Clock::time_point now);

private:
    std::mutex mutex_;
    std::int64_t media_id_ = 0;
    std::string step_;
    std::int64_t first_done_ = 0;
    Clock::time_point first_seen_{};
};

}  // namespace larkmoor::library
