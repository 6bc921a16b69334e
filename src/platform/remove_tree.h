#pragma once
// Removing a directory with everything in it. Symbolic links inside are removed as links: what
// they point to is never entered or removed.
#include <filesystem>
#include <optional>
#include <string>

namespace larkmoor {

// Removes what it can and goes on past failures; whatever cannot be removed stays. Returns the
// text of the first failure ("[Errno N] ...: 'path'"), nothing when everything went or `dir`
// did not exist.
std::optional<std::string> remove_tree_best_effort(const std::filesystem::path& dir);

// As remove_tree_best_effort, but only when `dir` is a real directory: a link or a file in its
// place is left alone (the data directory's per-media folders are ours only when they are real).
std::optional<std::string> remove_real_directory_best_effort(const std::filesystem::path& dir);

// Removes the directory and everything in it, stopping at the first failure with OsError. A
// `dir` that is itself a symbolic link is refused: removing the link would pass for removing
// the data behind it.
void remove_tree(const std::filesystem::path& dir);

}  // namespace larkmoor
