#include "platform/folder_watch.h"

#include "core/logging.h"
#include "core/os_error.h"
#include "core/skipped_folders.h"
#include "platform/directory_listing.h"
#include "platform/inotify_watches.h"
#include "platform/paths.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace larkmoor::folder_watch {
namespace {

spdlog::logger& log() { return logging::lasting("platform.folder_watch"); }

// How long the old name of a rename waits for its new name once the queue has run dry: the
// kernel queues both together, so this only matters when a read ends between them.
constexpr int kRenamePairWaitMs = 50;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {
        if (fd_ < 0) throw_os_error(errno);
    }
    ~Fd() { ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A folder's place under each root that sees it, from one raw event.
struct Place {
    std::string root;
    std::string path;
};

// The old name of a rename, waiting for the event that may carry its new name.
struct PendingRename {
    std::uint32_t cookie;
    bool is_dir;
    bool skipped;  // a folder the library stays out of: nothing below it is watched
    std::vector<Place> places;
};

}  // namespace

class FolderWatcher::Impl {
public:
    explicit Impl(Callback on_events)
        : on_events_(std::move(on_events)),
          inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          watches_(inotify_.get()),
          thread_([this] { run(); }) {}

    ~Impl() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
    }

    void add_root(const std::string& root) {
        std::lock_guard lock(mutex_);
        if (roots_.contains(root)) return;
        const std::string dir = paths::normalise(root);
        if (watches_.add(root, dir) < 0) throw_os_error(errno, root);
        roots_[root] = dir;
        std::vector<Event> found;
        watch_below(root, dir, false, found);
        if (!found.empty()) {
            queued_.insert(queued_.end(), found.begin(), found.end());
            wake();
        }
    }

    void remove_root(const std::string& root) {
        std::lock_guard lock(mutex_);
        if (roots_.erase(root)) watches_.drop_root(root);
    }

private:
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        try {
            loop();
        } catch (const std::exception& e) {
            // Nothing will be followed from here on: say so, and let every root be looked at.
            logging::log_failure(log(), spdlog::level::err, "Folder watching stopped", e);
            std::vector<Event> batch;
            {
                std::lock_guard lock(mutex_);
                for (const auto& [root, dir] : roots_) batch.push_back({root, root, Kind::rescan});
            }
            deliver_batch(on_events_, batch);
        }
    }

    void loop() {
        alignas(inotify_event) char buffer[64 * 1024];
        while (true) {
            pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                throw_os_error(errno);
            }
            std::vector<Event> batch;
            if (fds[1].revents) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wake_.get(), &count, sizeof count);
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                batch.swap(queued_);
            }
            if (fds[0].revents) read_events(buffer, sizeof buffer, batch);
            deliver_batch(on_events_, batch);
        }
    }

    // Reads what is queued; a rename's old name at the end of the queue waits briefly for its new one.
    void read_events(char* buffer, std::size_t size, std::vector<Event>& batch) {
        std::optional<PendingRename> pending;
        while (true) {
            const ssize_t got = ::read(inotify_.get(), buffer, size);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno != EAGAIN) throw_os_error(errno);
            if (got > 0) {
                std::lock_guard lock(mutex_);
                for (ssize_t at = 0; at < got;) {
                    const auto* raw = reinterpret_cast<const inotify_event*>(buffer + at);
                    take(*raw, pending, batch);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
                }
            }
            if (!pending) return;
            pollfd more{inotify_.get(), POLLIN, 0};
            if (::poll(&more, 1, kRenamePairWaitMs) <= 0) break;
        }
        std::lock_guard lock(mutex_);
        settle(pending, batch);
    }

    // One raw event, with the mutex held.
    void take(const inotify_event& raw, std::optional<PendingRename>& pending, std::vector<Event>& batch) {
        const bool completes = pending && (raw.mask & IN_MOVED_TO) && raw.cookie == pending->cookie;
        if (!completes) settle(pending, batch);
        if (raw.mask & IN_Q_OVERFLOW) {
            log().warn("Events were lost; every watched folder is looked at again");
            for (const auto& [root, dir] : roots_) append_collapsed(batch, {root, root, Kind::rescan});
            return;
        }
        if (raw.mask & IN_IGNORED) {
            watches_.forget(raw.wd);
            return;
        }
        const bool is_dir = raw.mask & IN_ISDIR;
        const std::string name = raw.len ? std::string(raw.name) : std::string();
        const bool skipped = is_dir && !name.empty() && skipped_folders::skips(name);
        std::vector<Place> places;
        for (const auto& folder : watches_.folders(raw.wd)) {
            if (raw.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                // A folder below a root is reported by its parent; only a root's own loss matters.
                if (root_dir(folder.root) == folder.dir) lose_root(folder.root, batch);
                continue;
            }
            places.push_back({folder.root, directory_listing::join(folder.dir, name)});
        }
        if (raw.mask & IN_MOVED_FROM) {
            pending = PendingRename{raw.cookie, is_dir, skipped, std::move(places)};
        } else if (completes) {
            pair(*pending, places, skipped, batch);
            pending.reset();
        } else if (!skipped) {
            for (auto& place : places) appear_or_go(raw.mask, is_dir, place, batch);
        }
    }

    void appear_or_go(std::uint32_t mask, bool is_dir, const Place& place, std::vector<Event>& batch) {
        if (mask & IN_DELETE) {
            batch.push_back({place.root, place.path, Kind::removed});
            return;
        }
        append_collapsed(batch, {place.root, place.path, Kind::changed});
        if (is_dir && (mask & (IN_CREATE | IN_MOVED_TO))) watch_tree(place.root, place.path, true, batch);
    }

    // Matches the new names of a rename with its old ones, root by root first; a name without
    // its other half is a removal or an arrival. A folder renamed into a skipped name leaves the
    // library's view, and one renamed out of it arrives.
    void pair(PendingRename& from, const std::vector<Place>& to, bool to_skipped, std::vector<Event>& batch) {
        if (to_skipped || from.skipped) {
            const bool arrives = !to_skipped;
            std::optional<PendingRename> rest(std::move(from));
            settle(rest, batch);
            if (arrives) {
                for (const auto& place : to) appear_or_go(IN_MOVED_TO, true, place, batch);
            }
            return;
        }
        for (const auto& place : to) {
            auto match = std::find_if(from.places.begin(), from.places.end(),
                                      [&](const Place& p) { return p.root == place.root; });
            if (match == from.places.end()) match = from.places.begin();
            if (match == from.places.end()) {
                appear_or_go(IN_MOVED_TO, from.is_dir, place, batch);
                continue;
            }
            batch.push_back({match->root, match->path, Kind::renamed_from});
            batch.push_back({place.root, place.path, Kind::renamed_to});
            if (from.is_dir) watches_.move_under(match->root, match->path, place.root, place.path);
            from.places.erase(match);
        }
        std::optional<PendingRename> rest(std::move(from));
        settle(rest, batch);
    }

    // Old names that found no new one left the watched folders.
    void settle(std::optional<PendingRename>& pending, std::vector<Event>& batch) {
        if (!pending) return;
        if (pending->skipped) return pending.reset();
        for (const auto& place : pending->places) {
            batch.push_back({place.root, place.path, Kind::removed});
            if (pending->is_dir) watches_.drop_under(place.root, place.path);
        }
        pending.reset();
    }

    // Watches `dir` and every folder below it; with `report`, what is found there is reported as
    // changed (it may have been made before its folder was watched).
    void watch_tree(const std::string& root, const std::string& dir, bool report, std::vector<Event>& batch) {
        if (watches_.add(root, dir) < 0) {
            if (errno == ENOENT || errno == ENOTDIR) return;  // already gone again: its parent says so
            log().warn("Cannot watch {}: {}", dir, os_error_text(errno));
            append_collapsed(batch, {root, root, Kind::rescan});
            return;
        }
        watch_below(root, dir, report, batch);
    }

    void watch_below(const std::string& root, const std::string& dir, bool report, std::vector<Event>& batch) {
        std::vector<std::string> subdirs;
        std::vector<std::string> files;
        directory_listing::list(dir, subdirs, files, [&](const std::exception& e) {
            if (const auto* os = dynamic_cast<const OsError*>(&e); os && os->error_number() == ENOENT) return;
            log().warn("Cannot list {}: {}", dir, e.what());
            append_collapsed(batch, {root, root, Kind::rescan});
        });
        for (const auto& name : files) {
            if (report) append_collapsed(batch, {root, directory_listing::join(dir, name), Kind::changed});
        }
        for (const auto& name : subdirs) {
            if (skipped_folders::skips(name)) continue;
            const std::string child = directory_listing::join(dir, name);
            if (directory_listing::is_link(child)) continue;  // as the library's own walk does
            if (report) append_collapsed(batch, {root, child, Kind::changed});
            watch_tree(root, child, report, batch);
        }
    }

    std::string root_dir(const std::string& root) const {
        const auto found = roots_.find(root);
        return found == roots_.end() ? std::string() : found->second;
    }

    void lose_root(const std::string& root, std::vector<Event>& batch) {
        log().info("Watched folder {} is gone or moved away", root);
        batch.push_back({root, root, Kind::rescan});
        roots_.erase(root);
        watches_.drop_root(root);
    }

    Callback on_events_;
    Fd inotify_;
    Fd wake_;
    std::mutex mutex_;  // guards what follows
    InotifyWatches watches_;
    std::map<std::string, std::string> roots_;  // as given → normalised
    std::vector<Event> queued_;                 // found outside the thread, delivered by it
    bool stopping_ = false;
    std::thread thread_;
};

FolderWatcher::FolderWatcher(Callback on_events) : impl_(std::make_unique<Impl>(std::move(on_events))) {}
FolderWatcher::~FolderWatcher() = default;
void FolderWatcher::add_root(const std::string& root) { impl_->add_root(root); }
void FolderWatcher::remove_root(const std::string& root) { impl_->remove_root(root); }

}  // namespace larkmoor::folder_watch
