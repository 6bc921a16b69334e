#pragma once
// Import jobs: register media by path (a folder walked recursively, or a list of files), each on
// a background thread of its own that reports its counters on the job row. Nothing is copied.
// Log lines go to "utils.importer".
#include "core/skipped_folders.h"

#include <set>
#include <string>
#include <vector>

namespace larkmoor::importer {

inline constexpr int _PROGRESS_EVERY = 25;

// Directory names a folder walk never enters (exact, case-sensitive), besides hidden ones.
inline const auto& _SKIP_DIRS = skipped_folders::NAMES;

// Whether a folder walk (an import's or a rescan's) stays out of a directory of this name; the
// folder watcher asks the same.
inline bool walk_skips_directory(const std::string& name) { return skipped_folders::skips(name); }

// Create the job row and start its thread; return the job id at once.
std::string start_folder_import(const std::string& folder);
std::string start_files_import(const std::vector<std::string>& paths);

// "added", "skipped" or "unsupported".
std::string _register_one(const std::string& job_id, const std::string& path);
void _run_folder_scan(const std::string& job_id, const std::string& folder);
void _run_files_import(const std::string& job_id, const std::vector<std::string>& paths);
void _on_walk_error(const std::exception& error);

}  // namespace larkmoor::importer
