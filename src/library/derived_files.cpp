#include "library/derived_files.h"

#include "core/logging.h"
#include "core/os_error.h"
#include "indexer/indexer.h"
#include "platform/remove_tree.h"

#include <filesystem>
#include <system_error>

namespace larkmoor::library {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return logging::lasting("web.media"); }

}  // namespace

void remove_derived_artifacts(std::int64_t media_id) {
    try {
        const fs::path frames = indexer::_frames_dir_for(media_id);
        std::error_code ec;
        // A link in the frames' place is left alone: only a real directory is ours.
        if (fs::symlink_status(frames, ec).type() == fs::file_type::directory) {
            if (auto failure = remove_tree_best_effort(frames)) {
                log().warn("Failed to remove frames dir {}: {}", frames.string(), *failure);
            }
        }
        const fs::path proxy = indexer::_proxy_path_for(media_id);
        if (fs::is_regular_file(proxy, ec) && !fs::remove(proxy, ec) && ec) {
            log().warn("Failed to remove proxy {}: {}", proxy.string(), os_error_text(ec.value(), proxy.string()));
        }
    } catch (const std::exception& e) {
        log().warn("Failed to remove derived files of media_id={}: {}", media_id, e.what());
    } catch (...) {
        log().warn("Failed to remove derived files of media_id={}", media_id);
    }
}

}  // namespace larkmoor::library
