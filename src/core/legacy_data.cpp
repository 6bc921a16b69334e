/*
 * Decides whether the former data directory still holds content, stopping at the first of three
 * known names that does.
 */
#include "core/legacy_data.h"

#include "core/config.h"

#include <system_error>

namespace larkmoor::app_core {

namespace fs = std::filesystem;

bool legacy_data_present(const fs::path& legacy_dir) {
    std::error_code ec;
    if (!fs::is_directory(legacy_dir, ec)) return false;
    for (const char* name : {"data.db", "qdrant_data", "uploads"}) {
        const fs::path entry = legacy_dir / name;
        const auto st = fs::status(entry, ec);
        // A missing or unreadable entry does not end the search; the remaining names are still
        // checked.
        if (ec) continue;
        if (fs::is_regular_file(st)) {
            const auto size = fs::file_size(entry, ec);
            if (!ec && size > 0) return true;
        } else if (fs::is_directory(st)) {
            fs::directory_iterator it(entry, ec);
            if (!ec && it != fs::directory_iterator()) return true;
        }
    }
    return false;
}

bool legacy_data_present() { return legacy_data_present(config::get().legacy_data_dir); }

}  // namespace larkmoor::app_core
