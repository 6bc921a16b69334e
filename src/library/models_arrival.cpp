#include "library/models_arrival.h"

#include "core/logging.h"
#include "dao/media_file_dao.h"
#include "db/damage.h"
#include "indexer/indexer.h"
#include "indexer/model_wait.h"

namespace larkmoor::library {
namespace {

spdlog::logger& log() { return logging::lasting("utils.model_download"); }

// The loader's words for a model with no files: such a failure's message carries them.
constexpr const char* kMissingModelWords = "Cannot find model snapshot for ";

}  // namespace

int requeue_media_that_waited_for_models() {
    int queued = 0;
    for (const auto id : indexer::take_media_waiting_for_models()) {
        // Deleted, or queued again by a retry meanwhile: nothing to take up.
        const auto row = dao::get_media_file_by_id(id);
        if (!row || row->status != "pending") continue;
        indexer::enqueue_media(id);
        ++queued;
    }
    for (const auto& row : dao::list_error_media_mentioning(kMissingModelWords)) {
        dao::update_media_status(row.id, "pending");
        indexer::enqueue_media(row.id);
        ++queued;
    }
    if (queued > 0) log().info("Re-queued {} media file(s) that waited for the models", queued);
    return queued;
}

int pend_media_that_failed_for_models() {
    if (db::database_damaged()) return 0;
    int pended = 0;
    for (const auto& row : dao::list_error_media_mentioning(kMissingModelWords)) {
        dao::update_media_status(row.id, "pending");
        ++pended;
    }
    if (pended > 0) log().info("{} media file(s) that had failed for want of a model wait for the models again", pended);
    return pended;
}

}  // namespace larkmoor::library
