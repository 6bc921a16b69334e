/*
 * Tests folder names only, without touching the disk, and stops at the first skipped part.
 */
#include "core/skipped_folders.h"

namespace larkmoor::skipped_folders {

bool skips(std::string_view name) { return (!name.empty() && name.front() == '.') || NAMES.contains(name); }

bool lies_in_skipped(std::string_view relative, char separator, bool last_is_folder) {
    while (!relative.empty()) {
        const auto end = relative.find(separator);
        const std::string_view part = relative.substr(0, end);
        // With '/', "a/.b" lies inside only if last_is_folder, while "a/.b/c" does either way.
        if (end == std::string_view::npos) return last_is_folder && skips(part);
        if (skips(part)) return true;
        relative.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace larkmoor::skipped_folders
