/*
 * Sums file sizes by walking the data directory recursively, leaving out the model cache
 * directory.
 */
#include "library/data_size.h"

#include "core/config.h"
#include "embed/model_files.h"

#include <filesystem>
#include <system_error>

namespace larkmoor::library {
namespace {

namespace fs = std::filesystem;

// A folder that cannot be read, or an entry gone while the walk passes, counts nothing.
std::uint64_t bytes_below(const fs::path& dir, const fs::path& left_out) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::error_code ignored;
        // The type of the entry itself, not of a link's target: a link matches neither branch, so
        // the walk cannot loop through one.
        const fs::file_type type = entry.symlink_status(ignored).type();
        if (type == fs::file_type::directory && entry.path() != left_out) {
            total += bytes_below(entry.path(), left_out);
        } else if (type == fs::file_type::regular) {
            // On failure file_size returns the largest unsigned value; adding it would wrap the
            // total to one byte less.
            const auto size = entry.file_size(ignored);
            if (!ignored) total += size;
        }
    }
    return total;
}

}  // namespace

std::uint64_t data_directory_bytes() {
    const fs::path root = config::get().data_dir;
    return bytes_below(root, root / embedding_service::MODEL_CACHE_DIR_NAME);
}

}  // namespace larkmoor::library
