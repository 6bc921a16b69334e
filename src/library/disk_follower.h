#pragma once
// Following the library folders on disk while the program runs: file-system notifications on
// every reachable library folder lead to a rescan of that folder once it has been quiet for a
// moment (a file still being written is looked at when it is complete). Lost events, a folder
// that vanished or one that cannot be watched lead to the same rescan; folders that come back or
// are added later are watched from the next look at the list, and rescanned once watched, since
// what changed before the watch began was seen by nobody. Log lines go to "library.follow".
#include <chrono>
#include <functional>

namespace larkmoor::library {

// Starts following; the watch lives as long as the process. Quiet time from
// LIBRARY_SETTLE_SECONDS (default 2). `once_watching` runs on the follower's thread when the
// folders listed now are watched (or could not be), so that a rescan it starts misses nothing.
void start_following_disk(std::function<void()> once_watching);

// How often the list of library folders is looked at again for folders to watch or let go.
inline constexpr std::chrono::seconds FOLDER_LIST_INTERVAL{5};

}  // namespace larkmoor::library
