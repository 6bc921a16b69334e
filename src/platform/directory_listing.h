#pragma once
// One directory's entries, split into subdirectories and everything else.
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace larkmoor::directory_listing {

// Lists `dir` in the order the file system gives (without "." and ".."); a link to a directory
// counts as a subdirectory. On failure calls `on_error` with an OsError and returns false.
bool list(const std::string& dir, std::vector<std::string>& subdirs, std::vector<std::string>& files,
          const std::function<void(const std::exception&)>& on_error);

// Whether `path` itself is a link (or, on Windows, any reparse point such as a junction).
bool is_link(const std::string& path);

// `dir` and `name` joined with the system's separator.
std::string join(const std::string& dir, const std::string& name);

}  // namespace larkmoor::directory_listing
