#pragma once
// Folders the library never looks into: hidden ones (a name beginning with ".") and system,
// trash and tool folders. The import's walk, the rescan and the folder watcher all ask here, so
// that what one skips the others skip too.
#include <set>
#include <string>
#include <string_view>

namespace larkmoor::skipped_folders {

// Directory names skipped besides hidden ones (exact, case-sensitive).
inline const std::set<std::string, std::less<>> NAMES = {
    ".git",    ".svn",    ".Trash",      ".Trashes", "$RECYCLE.BIN", "Program Files", "Program Files (x86)",
    "System Volume Information", "AppData", "Windows", "__pycache__", "node_modules",
};

// Whether a folder of this name (its own name, not a path) is never entered.
bool skips(std::string_view name);

// Whether `relative`, a path below a followed folder with parts separated by `separator`, lies
// inside a skipped folder. With `last_is_folder` its last part counts too.
bool lies_in_skipped(std::string_view relative, char separator, bool last_is_folder);

}  // namespace larkmoor::skipped_folders
