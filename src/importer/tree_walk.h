#pragma once
// A top-down directory walk that never follows links to directories.
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace larkmoor::importer {

// Called once per directory reached with its path, its subdirectory names (the callee may remove
// names to keep the walk out of them) and its other names, each in the order the file system
// lists them. A link to a directory counts as a subdirectory but is never entered.
using WalkVisitor =
    std::function<void(const std::string& dir, std::vector<std::string>& subdirs, const std::vector<std::string>& files)>;
// Called with an OsError for a directory that cannot be listed; the walk goes on without it.
using WalkErrorHandler = std::function<void(const std::exception& error)>;

void walk_tree(const std::string& top, const WalkVisitor& visit, const WalkErrorHandler& on_error);

}  // namespace larkmoor::importer
