#include "indexer/disk_full_requeue.h"

#include "core/logging.h"
#include "dao/media_file_dao.h"
#include "indexer/error_codes.h"
#include "indexer/indexer.h"
#include "indexer/space_watch.h"
#include "indexer/waiting_media.h"


namespace larkmoor::indexer {
namespace {

spdlog::logger& log() { return logging::lasting("utils.indexer"); }

WaitingMedia& waiting() { return media_waiting_for(WaitFor::disk_space); }

// Whether the row still waits for space: not deleted, not indexed or missing since, not failed
// otherwise (a retry by the user that failed for another reason).
bool still_waits(std::int64_t media_id) {
    const auto row = dao::get_media_file_by_id(media_id);
    if (!row) return false;
    if (row->status == "pending" || row->status == "indexing") return true;
    return row->status == "error" && row->error_code == error_codes::DISK_FULL;
}

void requeue_waiting() {
    const auto ids = waiting().take_all();
    int queued = 0;
    for (const auto id : ids) {
        try {
            if (!still_waits(id)) continue;
            dao::update_media_status(id, "pending");
        } catch (const std::exception& e) {
            if (error_codes::is_disk_full(e)) {
                requeue_when_space_returns(id);  // full again already
            } else {
                log().warn("media_id={}: could not be queued again after a full disk: {}", id, e.what());
            }
            continue;
        }
        enqueue_media(id);
        ++queued;
    }
    if (queued > 0) log().info("Re-queued {} media file(s) that failed for want of disk space", queued);
}

}  // namespace

void requeue_when_space_returns(std::int64_t media_id) {
    if (waiting().add(media_id)) space_watch::resume_when_space_returns(requeue_waiting);
}

}  // namespace larkmoor::indexer
