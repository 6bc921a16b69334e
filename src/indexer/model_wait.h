#pragma once
// Media that wait for the picture model: while it is missing or fails to load, the worker sets a
// media aside, still pending and with no failure, instead of indexing it into a failure; the
// arrival of the models queues those media again.
#include <cstdint>
#include <vector>

namespace larkmoor::indexer {

// Whether the picture model is loaded, loading it when its files are there.
bool picture_model_usable();

// Sets the media aside when the picture model cannot be had now; false when it can (the media is
// indexed). Models that arrive while this decides are seen: the media is then indexed or found
// among those taken by take_media_waiting_for_models.
bool set_aside_while_models_missing(std::int64_t media_id);

// The media set aside so far, forgotten here as they are handed out.
std::vector<std::int64_t> take_media_waiting_for_models();

// Whether media wait for the picture model now (it is missing, or its files failed to load).
bool models_keep_media_waiting();

}  // namespace larkmoor::indexer
