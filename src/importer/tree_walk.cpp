/*
 * Each directory is listed, shown to the visitor, then descended into by recursion through
 * whatever subdirectory names the visitor left in the list.
 */
#include "importer/tree_walk.h"

#include "platform/directory_listing.h"

namespace larkmoor::importer {
namespace {

void walk_from(const std::string& dir, const WalkVisitor& visit, const WalkErrorHandler& on_error) {
    std::vector<std::string> subdirs;
    std::vector<std::string> files;
    if (!directory_listing::list(dir, subdirs, files, on_error)) return;
    visit(dir, subdirs, files);
    for (const auto& name : subdirs) {
        const std::string child = directory_listing::join(dir, name);
        // Skipped only after the visitor saw the name; following a link to a parent could recurse
        // endlessly.
        if (directory_listing::is_link(child)) continue;
        walk_from(child, visit, on_error);
    }
}

}  // namespace

void walk_tree(const std::string& top, const WalkVisitor& visit, const WalkErrorHandler& on_error) {
    walk_from(top, visit, on_error);
}

}  // namespace larkmoor::importer
