#pragma once
// Work that failed for want of disk space resumes by itself once space is back, without a
// restart: whoever met a full disk leaves what to do then, and a thread of this module's own
// looks at the free space every few seconds while anything waits. Log lines go to "utils.indexer".
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace larkmoor::space_watch {

// Space counts as back once this much more is free than when the work failed.
inline constexpr std::uintmax_t SPACE_BACK_BYTES = 4u << 20;

// Free bytes where the program writes: the less of the data directory's and the database's file
// systems; nothing when neither can be asked.
std::optional<std::uintmax_t> free_bytes();

// Runs `resume` on the watch's thread once space is back (see SPACE_BACK_BYTES); the free space
// is taken now. A `resume` that throws is logged; one that meets a full disk again simply calls
// this once more.
void resume_when_space_returns(std::function<void()> resume);

// How many resumes wait; for tests and the log.
std::size_t waiting();

// How often the free space is looked at (default 2 s); for tests.
void _set_poll_interval(std::chrono::milliseconds interval);

}  // namespace larkmoor::space_watch
