#pragma once
// Whether a request body keeps arriving fast enough. After a grace period the body must stay
// ahead of a minimum rate, so it has to be whole by a deadline that grows with its length, and it
// may never go quiet for longer than a stall limit. Only time spent waiting for the client counts:
// while the server is busy elsewhere (a slow endpoint, a request queued for a thread) the client
// is not to blame.
#include <chrono>
#include <cstdint>

namespace larkmoor::web {

class BodyPace {
public:
    using Duration = std::chrono::steady_clock::duration;

    BodyPace() = default;
    // A `min_bytes_per_second` of 0 asks for no rate, only the stall limit.
    BodyPace(Duration grace, std::uint64_t min_bytes_per_second, Duration stall)
        : grace_(grace), min_rate_(min_bytes_per_second), stall_(stall) {}

    // `waited` more time spent waiting for the client, at whose end `bytes` arrived.
    void record(Duration waited, std::uint64_t bytes);
    // How much longer the client may make the server wait; zero once the body has fallen behind.
    Duration patience() const;

private:
    Duration grace_{};
    std::uint64_t min_rate_ = 0;
    Duration stall_{};
    Duration waited_{};
    Duration quiet_{};  // waited since the last bytes
    std::uint64_t received_ = 0;
};

}  // namespace larkmoor::web
