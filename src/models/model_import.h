#pragma once
// Taking the models from a folder the user already has: a hub cache, one model's folder or
// snapshot, or folders holding the files themselves. Each file found is opened once, must be a
// regular file of a plausible size, and is copied from that descriptor into the user's model
// cache; the copies pass a test run (models/model_vetting.h) before they become a snapshot. The
// user's folder is left as it is.
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace larkmoor::models {

struct ImportOutcome {
    std::string vision = "not_found";  // "installed", "present" (already in a model cache) or "not_found"
    std::string text = "not_found";
};

// Throws DownloadFailure: FOLDER_NOT_FOUND, MODELS_NOT_FOUND, MODEL_LOAD_FAILED (also for a file
// that is not a regular one, is too large, or fails its test run), DISK_FULL, WRITE_FAILED;
// ImportBusy while a download or another import runs. Whatever fails, the next import can start.
ImportOutcome import_models(const std::filesystem::path& folder);

// Tests only: runs once the models of a folder are found, before their files are opened.
void _set_import_found_hook_for_tests(std::function<void()> hook);

struct ImportBusy : std::runtime_error {
    ImportBusy() : std::runtime_error("The models are being downloaded") {}
};

}  // namespace larkmoor::models
