/*
 * Removes what was derived from one media, one kind after another, logging failures as warnings
 * instead of passing them on. A directory or proxy that cannot be removed does not keep the next
 * kind from being tried.
 */
#include "library/derived_files.h"

#include "core/logging.h"
#include "core/os_error.h"
#include "indexer/indexer.h"
#include "library/converted_cache.h"
#include "platform/remove_tree.h"
#include "platform/paths.h"

#include <filesystem>
#include <system_error>

namespace larkmoor::library {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return logging::lasting("web.media"); }

// A link in the directory's place is left alone: only a real directory is ours.
void remove_directory(const fs::path& dir, const char* what) {
    if (auto failure = remove_real_directory_best_effort(dir)) {
        log().warn("Failed to remove {} dir {}: {}", what, paths::text(dir), *failure);
    }
}

}  // namespace

void remove_derived_artifacts(std::int64_t media_id) {
    // Exceptions end here because callers go on with their own work: a rescan, for one, marks the
    // row as changed right after this call.
    try {
        remove_directory(indexer::_frames_dir_for(media_id), "frames");
        const fs::path proxy = indexer::_proxy_path_for(media_id);
        std::error_code ec;
        // If the file vanishes after the check, remove returns false with ec clear, so nothing is
        // logged.
        if (fs::is_regular_file(proxy, ec) && !fs::remove(proxy, ec) && ec) {
            log().warn("Failed to remove proxy {}: {}", paths::text(proxy), os_error_text(ec.value(), paths::text(proxy)));
        }
        remove_directory(indexer::_thumbs_dir_for(media_id), "thumbnails");
        remove_converted(media_id);
    } catch (const std::exception& e) {
        log().warn("Failed to remove derived files of media_id={}: {}", media_id, e.what());
    } catch (...) {
        log().warn("Failed to remove derived files of media_id={}", media_id);
    }
}

}  // namespace larkmoor::library
