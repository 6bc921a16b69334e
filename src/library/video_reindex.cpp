#include "library/video_reindex.h"

#include "core/logging.h"
#include "dao/media_file_scan.h"
#include "indexer/indexer.h"

namespace larkmoor::library {
namespace {

spdlog::logger& log() { return logging::lasting("library.reindex"); }

}  // namespace

VideoReindex reindex_videos() {
    VideoReindex outcome;
    const auto marked = dao::mark_videos_for_reindex();
    for (const auto& video : marked) {
        // After the wish is written: a worker that took the video meanwhile, without seeing the
        // wish, still finds its frames stale.
        indexer::_mark_frames_stale(video.id);
    }
    for (const auto& video : marked) {
        // Waiting ones are on the queue already; failed ones extract anew when retried.
        if (video.status == "indexed" || video.status == "indexing") {
            indexer::enqueue_media(video.id);
            ++outcome.queued;
        }
    }
    outcome.marked = static_cast<std::int64_t>(marked.size());
    log().info("Re-indexing videos with the current frame choice: {} queued, {} marked", outcome.queued,
               outcome.marked);
    return outcome;
}

}  // namespace larkmoor::library
