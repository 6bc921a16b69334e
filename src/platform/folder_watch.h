#pragma once
// Following folders on disk while the program runs: files added, changed, removed and renamed
// anywhere below a set of roots (subfolders made later included), delivered in batches on a
// thread of the watcher's own. Linux uses inotify, Windows ReadDirectoryChangesW.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace larkmoor::folder_watch {

enum class Kind {
    changed,       // created or written to
    removed,       // gone: the path and everything below it
    renamed_from,  // the old name of a rename the system reported as one: always followed by...
    renamed_to,    // ...its new name, next in the same batch (possibly under another root)
    rescan,        // events were lost, the root itself vanished or moved, or part of it cannot be
                   // watched: look at the whole root again
};

struct Event {
    std::string root;  // as given to add_root
    std::string path;  // UTF-8; the root itself for rescan; may name a folder
    Kind kind;

    bool operator==(const Event&) const = default;
};

// "changed", "removed", ... for logs and test messages.
const char* kind_name(Kind kind);

// Appends `event` unless it repeats a change already in `batch` that nothing has followed since
// (a file written in many pieces is one change) or a rescan of the same root.
void append_collapsed(std::vector<Event>& batch, Event event);

using Callback = std::function<void(const std::vector<Event>& batch)>;

// Hands a non-empty batch to `on_events`, logging what it throws: the watcher's thread goes on.
void deliver_batch(const Callback& on_events, const std::vector<Event>& batch);

class FolderWatcher {
public:
    // `on_events` runs on the watcher's thread, one batch at a time; it may call add_root and
    // remove_root, but must not destroy the watcher. A throw is logged and the watch goes on.
    explicit FolderWatcher(Callback on_events);
    // Stops the thread and every watch; waits for a running callback to return.
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Watches `root` and everything below it from now on (what is already there is not
    // reported). Throws OsError when the root itself cannot be watched (missing, not a folder,
    // no more watches); a subfolder that cannot be watched is logged and reported as a rescan.
    // Adding a root twice does nothing. A root that vanishes or is moved away is reported as a
    // rescan and forgotten: add it again once it is back.
    void add_root(const std::string& root);
    // Stops watching `root`; its events still on their way may be delivered. Unknown roots are
    // ignored.
    void remove_root(const std::string& root);

    // What the platform side implements.
    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace larkmoor::folder_watch
