#pragma once
// Linux only: which folder each inotify watch stands for, under which root. One watch may stand
// for a folder of two roots when one root lies inside the other (inotify gives one watch per
// folder and descriptor).
#include <string>
#include <unordered_map>
#include <vector>

namespace larkmoor::folder_watch {

struct WatchedFolder {
    std::string root;  // as given to add_root
    std::string dir;   // the folder's path
};

class InotifyWatches {
public:
    explicit InotifyWatches(int inotify_fd) : fd_(inotify_fd) {}

    // Watches `dir` for `root`: the watch number, or -1 with errno set.
    int add(const std::string& root, const std::string& dir);
    // The folders a watch stands for (none once it is gone).
    std::vector<WatchedFolder> folders(int wd) const;
    // Forgets a watch the kernel has dropped.
    void forget(int wd) { by_wd_.erase(wd); }
    // Stops watching `dir` and everything below it for `root`.
    void drop_under(const std::string& root, const std::string& dir);
    // `dir` and everything below it moved (possibly to another root): the watches follow.
    void move_under(const std::string& from_root, const std::string& from, const std::string& to_root,
                    const std::string& to);
    void drop_root(const std::string& root);

private:
    template <typename Match>
    void drop_if(Match match);

    int fd_;
    std::unordered_map<int, std::vector<WatchedFolder>> by_wd_;
};

}  // namespace larkmoor::folder_watch
