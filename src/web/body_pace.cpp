#include "web/body_pace.h"

#include <algorithm>

namespace larkmoor::web {

void BodyPace::record(Duration waited, std::uint64_t bytes) {
    waited_ += waited;
    quiet_ += waited;
    if (bytes > 0) {
        received_ += bytes;
        quiet_ = Duration::zero();
    }
}

BodyPace::Duration BodyPace::patience() const {
    Duration left = stall_ - quiet_;
    if (min_rate_ > 0) {
        // The bytes received so far pay for this much waiting beyond the grace period.
        const auto earned = std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(static_cast<double>(received_) / static_cast<double>(min_rate_)));
        left = std::min(left, grace_ + earned - waited_);
    }
    return std::max(left, Duration::zero());
}

}  // namespace larkmoor::web
