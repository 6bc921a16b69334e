#pragma once
// Small questions about files on disk (links followed), and directory creation.
#include <filesystem>
#include <string>

namespace larkmoor {

// Whether anything exists at `path` (false also when it cannot be looked at).
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
// A regular file holding at least one byte.
bool is_non_empty_file(const std::string& path);

// Creates `dir` with any missing parents; an existing directory is fine. Throws OsError with the
// error number otherwise.
void make_directories(const std::filesystem::path& dir);

}  // namespace larkmoor
