#include "indexer/model_wait.h"

#include "core/logging.h"
#include "embed/embedding_service.h"
#include "embed/model_status.h"
#include "indexer/waiting_media.h"

namespace larkmoor::indexer {
namespace {

spdlog::logger& log() { return logging::lasting("utils.indexer"); }

WaitingMedia& waiting() { return media_waiting_for(WaitFor::models); }

// A load that failed or found no files leaves this state behind (see model_status.h).
bool waits(embedding_service::ModelState state) {
    return state == embedding_service::ModelState::missing || state == embedding_service::ModelState::failed;
}

}  // namespace

bool picture_model_usable() {
    if (embedding_service::_image_model_loaded()) return true;
    // Missing files are not looked for again, and files that failed are not tried again, for
    // every media: only files not tried yet are loaded.
    if (models_keep_media_waiting()) return false;
    try {
        embedding_service::_get_image_session();
        return true;
    } catch (const std::exception& e) {
        log().info("The picture model cannot be loaded now: {}", e.what());
        return false;
    }
}

bool models_keep_media_waiting() { return waits(embedding_service::image_model_status().state); }

bool set_aside_while_models_missing(std::int64_t media_id) {
    // Models installed between a failed load and the check below show as ready or available:
    // another load is tried. A model that fails without saying so is not tried for ever.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (picture_model_usable()) return false;
        if (waiting().add_if(media_id, [&] { return models_keep_media_waiting() || attempt == 2; })) {
            log().info("media_id={} waits for the picture model", media_id);
            return true;
        }
    }
    return true;
}

std::vector<std::int64_t> take_media_waiting_for_models() {
    const auto ids = waiting().take_all();
    return {ids.begin(), ids.end()};
}

}  // namespace larkmoor::indexer
