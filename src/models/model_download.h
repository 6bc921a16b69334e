#pragma once
// Getting the two models from the hub when the user asks: one download at a time, in the
// background, with its state for the interface to poll. Files land in the user's model cache
// (~/.larkmoor/fastembed_cache); when all are in, the models are loaded, and whoever registered
// for it is told.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace larkmoor::models {

struct FileProgress {
    std::string model;  // "Qdrant/clip-ViT-B-32-vision"
    std::string file;   // "model.onnx"
    std::string state;  // "waiting", "downloading", "verifying", "done"
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;
};

struct DownloadStatus {
    std::string state = "idle";  // "idle", "running", "done", "failed", "cancelled"
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;  // before a download: what the models are expected to weigh
    bool estimated = true;  // bytes_total is the expected size, not yet the hub's
    std::vector<FileProgress> files;
    std::optional<std::string> error_code;
    std::optional<std::string> message;
};

DownloadStatus download_status();

// Starts the download in the background, or joins the one running. When both models are loaded
// or in a model cache already, nothing is fetched and the state is "done".
DownloadStatus start_download();

// Stops a running download; what was fetched stays for the next start.
DownloadStatus cancel_download();

// Runs a download in the calling thread (the command-line tool), calling `on_progress` as it goes.
DownloadStatus run_download(const std::function<void(const DownloadStatus&)>& on_progress);

// Called in the download's thread once new model files are in place and loaded; an exception
// from it fails the download as MODEL_LOAD_FAILED. Set once at start-up.
void set_models_installed_handler(std::function<void()> handler);

// Loads each model whose files are in a cache now and tells the registered handler. Throws
// DownloadFailure (MODEL_LOAD_FAILED).
void _models_installed();

// Held by whatever lays model files out (a download for its whole run, an import from a
// folder); an empty lock when another holds it.
std::unique_lock<std::mutex> try_lock_installation();

// Fails with DISK_FULL unless the disk under `cache_root` has room for `needed` bytes and a margin.
void check_free_space(const std::filesystem::path& cache_root, std::int64_t needed);

// Tests only: forgets the last download's state. Call while none runs.
void _reset_download_for_tests();

}  // namespace larkmoor::models
