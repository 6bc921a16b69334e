/*
 * Keeps a table from inotify watch number to the root and folder pairs it serves, in step with the
 * kernel's own watches. Adding goes to the kernel first and then records the pair; dropping
 * removes pairs first and releases the kernel watch once none is left. Moves touch only the table.
 */
#include "platform/inotify_watches.h"

#include "platform/paths.h"

#include <sys/inotify.h>

#include <algorithm>

namespace larkmoor::folder_watch {
namespace {

// IN_ONLYDIR makes adding fail with ENOTDIR when the path is no folder.
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

bool at_or_below(const std::string& path, const std::string& dir) {
    return path == dir || paths::is_inside(path, dir);
}

}  // namespace

int InotifyWatches::add(const std::string& root, const std::string& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) return wd;
    // The kernel returns the same number for a folder already watched, so a second root joins the
    // existing entry, and adding the same pair again changes nothing.
    auto& folders = by_wd_[wd];
    const WatchedFolder folder{root, dir};
    const bool known = std::any_of(folders.begin(), folders.end(), [&](const WatchedFolder& f) {
        return f.root == folder.root && f.dir == folder.dir;
    });
    if (!known) folders.push_back(folder);
    return wd;
}

std::vector<WatchedFolder> InotifyWatches::folders(int wd) const {
    const auto found = by_wd_.find(wd);
    // Returns a copy, so a caller can add or drop watches while going through it.
    return found == by_wd_.end() ? std::vector<WatchedFolder>{} : found->second;
}

template <typename Match>
void InotifyWatches::drop_if(Match match) {
    for (auto it = by_wd_.begin(); it != by_wd_.end();) {
        // Another root's pair keeps the entry, and with it the kernel watch, alive.
        std::erase_if(it->second, match);
        if (it->second.empty()) {
            // The kernel confirms with IN_IGNORED, which finds nothing left to forget.
            ::inotify_rm_watch(fd_, it->first);
            it = by_wd_.erase(it);
        } else {
            ++it;
        }
    }
}

void InotifyWatches::drop_under(const std::string& root, const std::string& dir) {
    drop_if([&](const WatchedFolder& f) { return f.root == root && at_or_below(f.dir, dir); });
}

void InotifyWatches::drop_root(const std::string& root) {
    drop_if([&](const WatchedFolder& f) { return f.root == root; });
}

void InotifyWatches::move_under(const std::string& from_root, const std::string& from, const std::string& to_root,
                                const std::string& to) {
    // A kernel watch follows the folder itself, not its path, so the numbers stay valid.
    for (auto& [wd, folders] : by_wd_) {
        for (auto& f : folders) {
            if (f.root != from_root || !at_or_below(f.dir, from)) continue;
            f.root = to_root;
            // Moving /a/b to /c turns /a/b/x into /c/x; /a/b itself has an empty remainder and
            // becomes /c.
            f.dir = to + f.dir.substr(from.size());
        }
    }
}

}  // namespace larkmoor::folder_watch
