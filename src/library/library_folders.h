#pragma once
// The library folders as the user sees them and manages them: listed with their state and
// counts, found by a path inside them, and taken out of the library.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkmoor::library {

struct LibraryFolder {
    std::int64_t id = 0;
    std::string path;
    bool online = false;  // the folder can be reached now
    std::int64_t media_count = 0;
    std::int64_t missing_count = 0;
    std::optional<std::string> last_scan_at;  // "YYYY-MM-DD HH:MM:SS", UTC
    bool scanning = false;                    // a rescan is waiting or running
};

std::vector<LibraryFolder> list_library_folders();

// The innermost library folder holding `path` (the folder itself included); nothing when none does.
std::optional<std::int64_t> library_folder_containing(const std::string& path);

// Stops following the folder. With `remove_media` its media are deleted as a deletion does (rows,
// vectors, derived files), except those inside another library folder; returns how many, or
// nothing when there is no such folder. Waits for a rescan that is running to end.
std::optional<std::int64_t> remove_library_folder(std::int64_t folder_id, bool remove_media);

// Once per database: the folders of earlier folder imports become library folders.
void adopt_imported_folders();

}  // namespace larkmoor::library
