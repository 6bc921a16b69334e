#pragma once
// Where the CLIP model files lie: model caches in the hub cache layout, searched in a fixed order.
// Part of the embedding service; log lines go to "utils.embedding_service".
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkmoor::embedding_service {

inline constexpr const char* IMAGE_MODEL_NAME = "Qdrant/clip-ViT-B-32-vision";
inline constexpr const char* TEXT_MODEL_NAME = "Qdrant/clip-ViT-B-32-text";
inline constexpr const char* IMAGE_MODEL_SLUG = "models--Qdrant--clip-ViT-B-32-vision";
inline constexpr const char* TEXT_MODEL_SLUG = "models--Qdrant--clip-ViT-B-32-text";
inline constexpr const char* MODEL_CACHE_DIR_NAME = "fastembed_cache";

// The cache roots in search order; nothing is created or tested for existence:
//   1. <bundle resources>/fastembed_cache, only in a packaged build
//   2. ~/.larkmoor/fastembed_cache
//   3. ~/.quorvane/fastembed_cache
//   4. <BASE_DIR>/fastembed_cache (in a packaged build the same as 1)
// Needs neither the core configuration nor the data directory.
std::vector<std::filesystem::path> _candidate_cache_roots();

// The same list for a given home directory and resource directory.
std::vector<std::filesystem::path> _candidate_cache_roots(const std::filesystem::path& home,
                                                          const std::filesystem::path& base_dir, bool packaged);

// The snapshot directory of a model: in the first root that yields one, the snapshot named by
// refs/main, else the greatest-named directory in snapshots/. Throws OsError without an error
// number ("Cannot find model snapshot for <slug>") when no root has one, and OsError with the
// error number when a refs/main that exists cannot be read.
std::filesystem::path _find_snapshot_dir(const std::string& model_slug);
std::filesystem::path _find_snapshot_dir(const std::string& model_slug,
                                         const std::vector<std::filesystem::path>& roots);

// What _find_snapshot_dir finds, without logging: the snapshot and whether it was the
// greatest-name fallback; nothing when no root has one. Throws as _find_snapshot_dir does for an
// unreadable refs/main.
struct SnapshotLocation {
    std::filesystem::path path;
    bool fallback = false;
};
std::optional<SnapshotLocation> _locate_snapshot_dir(const std::string& model_slug,
                                                     const std::vector<std::filesystem::path>& roots);

// The model cache a user installs the models into: ~/.larkmoor/fastembed_cache (never created).
std::filesystem::path user_model_cache_dir();

// Tests only: replaces BASE_DIR in the cache roots (a source tree's own fastembed_cache would
// otherwise be found); nullopt restores it. Call while no model is being resolved.
void _override_base_dir_for_tests(std::optional<std::filesystem::path> base_dir);

}  // namespace larkmoor::embedding_service
