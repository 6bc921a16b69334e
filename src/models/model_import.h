#pragma once
// Taking the models from a folder the user already has: a hub cache, one model's folder or
// snapshot, or folders holding the files themselves. Each model found is loaded to check it, then
// copied into the user's model cache in the hub layout; the user's folder is left as it is.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace larkmoor::models {

struct ImportOutcome {
    std::string vision = "not_found";  // "installed", "present" (already in a model cache) or "not_found"
    std::string text = "not_found";
};

// Throws DownloadFailure: FOLDER_NOT_FOUND, MODELS_NOT_FOUND, MODEL_LOAD_FAILED, DISK_FULL,
// WRITE_FAILED; ImportBusy while a download runs.
ImportOutcome import_models(const std::filesystem::path& folder);

struct ImportBusy : std::runtime_error {
    ImportBusy() : std::runtime_error("The models are being downloaded") {}
};

}  // namespace larkmoor::models
