#pragma once
// What the indexing worker is doing now, as the queue state tells it: the media, its step read
// from the progress fields the pipelines write, and an estimate of the time the step has left.
#include <cstdint>
#include <optional>
#include <string>

namespace larkmoor::dao {
struct MediaFileRow;
}

namespace larkmoor::library {

struct CurrentWork {
    std::int64_t media_id = 0;
    std::string filename;
    std::string step;  // "picture", "frames", "embedding" or "playback_copy"
    std::int64_t done = 0;
    std::int64_t total = 0;  // in the step's own units; 0 when not known yet
    std::optional<double> eta_seconds;
};

// The step of `row` with its counts (eta_seconds left empty).
CurrentWork work_on(const dao::MediaFileRow& row);

// The media the worker is on (indexing it or building its playback copy); none while the worker
// is idle, or when its row is gone or was set aside still pending.
std::optional<CurrentWork> current_work();

}  // namespace larkmoor::library
