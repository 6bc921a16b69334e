#include "importer/tree_walk.h"

#include "core/os_error.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace larkmoor::importer {
namespace {

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool names_directory(const std::string& dir, const dirent& entry) {
    if (entry.d_type == DT_DIR) return true;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::stat((dir + "/" + entry.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Lists one directory; false (after reporting) when it cannot be listed.
bool list_directory(const std::string& dir, std::vector<std::string>& subdirs, std::vector<std::string>& files,
                    const WalkErrorHandler& on_error) {
    DirHandle handle(::opendir(dir.c_str()));
    if (!handle) {
        on_error(OsError(errno, os_error_text(errno, dir)));
        return false;
    }
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (!entry) {
            if (errno != 0) {
                on_error(OsError(errno, os_error_text(errno, dir)));
                return false;
            }
            return true;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        (names_directory(dir, *entry) ? subdirs : files).push_back(std::move(name));
    }
}

void walk_from(const std::string& dir, const WalkVisitor& visit, const WalkErrorHandler& on_error) {
    std::vector<std::string> subdirs;
    std::vector<std::string> files;
    if (!list_directory(dir, subdirs, files, on_error)) return;
    visit(dir, subdirs, files);
    for (const auto& name : subdirs) {
        const std::string child = dir == "/" ? "/" + name : dir + "/" + name;
        if (is_link(child)) continue;
        walk_from(child, visit, on_error);
    }
}

}  // namespace

void walk_tree(const std::string& top, const WalkVisitor& visit, const WalkErrorHandler& on_error) {
    walk_from(top, visit, on_error);
}

}  // namespace larkmoor::importer
