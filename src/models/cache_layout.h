#pragma once
// The hub cache layout the model loader reads: per model a folder named by its slug with
// blobs/<hash>, snapshots/<commit>/<file> and refs/main. A snapshot folder appears in one rename
// once all its files are in place, and refs/main is written after it, so that a half-done model
// is never found.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace larkmoor::models::cache_layout {

std::filesystem::path model_dir(const std::filesystem::path& cache_root, const std::string& slug);
std::filesystem::path blob_path(const std::filesystem::path& model_dir, const std::string& hash);
std::filesystem::path incomplete_path(const std::filesystem::path& model_dir, const std::string& hash);

// Makes snapshots/<commit> hold `files` (name → a complete file inside this model folder's
// blobs/, linked, or copied where links cannot be made) and points refs/main at it. A snapshot of
// that name that is already there is replaced. Throws DownloadFailure (DISK_FULL, WRITE_FAILED).
void install_snapshot(const std::filesystem::path& model_dir, const std::string& commit,
                      const std::vector<std::pair<std::string, std::filesystem::path>>& files);

// Copies `source` to `target` (created anew) under a temporary name first; throws DownloadFailure.
void copy_file_whole(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace larkmoor::models::cache_layout
