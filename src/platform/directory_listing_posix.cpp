/*
 * Reads a directory entry by entry and sorts the names into two lists, calling stat only where the
 * entry's own type does not settle the matter. The lists are appended to, never cleared, and keep
 * what was found before a failure.
 */
#include "platform/directory_listing.h"

#include "core/os_error.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace larkmoor::directory_listing {
namespace {

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool names_directory(const std::string& dir, const dirent& entry) {
    if (entry.d_type == DT_DIR) return true;
    // Some file systems leave the type as DT_UNKNOWN, so stat decides there as it does for links;
    // a dangling link fails stat and lands among the files.
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::stat(join(dir, entry.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool list(const std::string& dir, std::vector<std::string>& subdirs, std::vector<std::string>& files,
          const std::function<void(const std::exception&)>& on_error) {
    DirHandle handle(::opendir(dir.c_str()));
    if (!handle) {
        on_error(OsError(errno, os_error_text(errno, dir)));
        return false;
    }
    while (true) {
        // readdir returns null both at the end and on error, and only errno tells them apart: a
        // value left by stat on the previous entry would pass for a failure.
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

bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace larkmoor::directory_listing
