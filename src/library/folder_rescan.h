#pragma once
// One pass over a library folder, comparing what is on disk with the media rows under it:
//   - a supported file without a row is registered and queued, as an import does;
//   - a file whose size or modification time changed is indexed again under the same id (its old
//     vectors stay searchable until the new ones replace them; its derived files go at once);
//   - a row whose file is gone becomes "missing" (row and vectors kept), and returns to its
//     status without being embedded again when the file comes back unchanged;
//   - a file found under a new path that is the same file as a row whose path is gone (same
//     device and file number, or same name, size and modification time) is that row moved: path
//     and name change, id, vectors and derived files stay.
// A folder that cannot be listed at all is offline and nothing under it changes. Every change is
// one write that leaves a sound state, so a pass cut short at any point is completed by the next.
// Log lines go to "library.rescan".
#include <cstdint>
#include <string>

namespace larkmoor::library {

struct RescanOutcome {
    bool online = false;
    std::int64_t added = 0, changed = 0, missing = 0, returned = 0, moved = 0;
};

RescanOutcome rescan_folder(const std::string& folder_path);

// The beginning every path inside the folder shares: its path and the system's separator.
std::string folder_prefix(const std::string& folder_path);

}  // namespace larkmoor::library
