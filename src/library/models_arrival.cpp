#include "library/models_arrival.h"

#include "core/logging.h"
#include "dao/media_file_dao.h"
#include "indexer/indexer.h"

namespace larkmoor::library {

int requeue_media_that_waited_for_models() {
    int queued = 0;
    // The loader's words for a model with no files: the media's failure message carries them.
    for (const auto& row : dao::list_error_media_mentioning("Cannot find model snapshot for ")) {
        dao::update_media_status(row.id, "pending");
        indexer::enqueue_media(row.id);
        ++queued;
    }
    if (queued > 0) {
        logging::lasting("utils.model_download").info("Re-queued {} media file(s) that waited for the models", queued);
    }
    return queued;
}

}  // namespace larkmoor::library
