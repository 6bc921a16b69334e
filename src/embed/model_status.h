#pragma once
// What the user interface is told about the two models: loaded, ready to load, missing or broken.
// Asking never loads a model, never waits for a load in progress and logs nothing, so it can be
// polled.
#include <filesystem>
#include <optional>
#include <string>

namespace larkmoor::embedding_service {

enum class ModelState {
    ready,      // loaded
    available,  // its files are in a model cache, not loaded yet
    missing,    // no model files found
    failed,     // found, but the last load of these files failed
};

struct ModelStatus {
    ModelState state = ModelState::missing;
    std::optional<std::string> message;  // why it is missing or failed (English)
};

// "ready", "available", "missing" or "failed".
const char* model_state_name(ModelState state);

ModelStatus image_model_status();
ModelStatus text_model_status();

// Called by a loader that failed: `snapshot` is the directory it loaded from (empty when none was
// found), `message` the failure's text. A failure counts only while the same snapshot is found.
void _record_load_failure(const std::string& model_slug, const std::filesystem::path& snapshot,
                          const std::string& message);
void _forget_load_failures();

}  // namespace larkmoor::embedding_service
