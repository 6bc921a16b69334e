#pragma once
// One file from the hub into a model folder's blobs/: fetched into <hash>.incomplete, resumed
// from what is there (after a dropped connection, a cancel or a restart), checked against its
// hash, and only then renamed to blobs/<hash>.
#include "models/hub_manifest.h"
#include "net/http_transfer.h"

#include <cstdint>
#include <filesystem>
#include <functional>

namespace larkmoor::models {

struct FetchCallbacks {
    std::function<void(std::int64_t bytes_done)> progress;  // bytes of this file on disk so far
    std::function<void()> verifying;                        // all bytes are in; checking them
    std::function<bool()> cancelled;
};

// Thrown when the caller cancelled; what was fetched stays for the next start.
struct FetchCancelled {};

// Bytes of `remote` already on disk in `model_dir` (complete, or an incomplete part).
std::int64_t bytes_on_disk(const std::filesystem::path& model_dir, const RemoteFile& remote);

// Returns the verified blob. Throws DownloadFailure or FetchCancelled.
std::filesystem::path fetch_verified(const RemoteFile& remote, const std::filesystem::path& model_dir,
                                     const http_transfer::Options& options, const FetchCallbacks& callbacks);

}  // namespace larkmoor::models
