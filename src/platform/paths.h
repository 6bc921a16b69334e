#pragma once
// Path texts handled lexically, without asking the file system: links are never resolved and
// letter case is never changed.
#include <filesystem>
#include <string>

namespace larkmoor::paths {

// Collapses repeated separators, drops "." components and lets ".." remove the component before
// it (never climbing above the root). Trailing separators go; an empty result is ".".
std::string normalise(const std::string& path);

// The path made absolute against the working directory, then normalised.
std::string absolute(const std::string& path);

// Whether `path` lies strictly below `root` (both already normalised); the root itself does not.
bool is_inside(const std::string& path, const std::string& root);

// The last component ("" for a path ending in a separator).
std::string base_name(const std::string& path);

// The path as the UTF-8 text the rest of the program keeps, logs and hands to libraries.
std::string text(const std::filesystem::path& path);

}  // namespace larkmoor::paths
