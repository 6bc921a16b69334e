#include "platform/folder_watch.h"

#include "core/logging.h"
#include "core/os_error.h"
#include "core/skipped_folders.h"
#include "platform/directory_listing.h"
#include "platform/paths.h"
#include "platform/unique_handle.h"
#include "platform/wide_text.h"

#include <windows.h>

#include <cerrno>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace larkmoor::folder_watch {
namespace {

spdlog::logger& log() { return logging::lasting("platform.folder_watch"); }

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE;
// The most a watch on a network share accepts.
constexpr DWORD kBufferBytes = 64 * 1024;
// The completion key of command packets; roots count from 1.
constexpr ULONG_PTR kCommandKey = 0;

[[noreturn]] void throw_last_error(const std::string& what) {
    throw_os_error(windows_error_to_errno(::GetLastError()), what);
}

bool is_folder(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(wide_text::from_utf8(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// An open folder and the read in flight on it: a root's whole tree, or the folder holding the
// root, whose own change never reaches a watch on the root (being renamed or deleted). The
// system writes into `overlapped` and `buffer` until the read completes, so the watch lives until then.
struct Watch {
    std::string root;
    std::string dir;
    std::wstring guarded_name;  // the root's own name, when this watches the folder holding it
    UniqueHandle folder;
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));  // DWORD-aligned, as asked
    bool in_flight = false;
    bool closing = false;
};

struct Command {
    enum { add, remove, stop } what;
    std::string root;
    std::promise<void> done;
};

}  // namespace

// One thread owns every watch and issues every read (a read belongs to the thread that issued it
// on older systems), woken by a completion port: reads completing, and commands.
class FolderWatcher::Impl {
public:
    explicit Impl(Callback on_events)
        : on_events_(std::move(on_events)), port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {
        if (!port_) throw_last_error("completion port");
        thread_ = std::thread([this] { run(); });
    }

    ~Impl() {
        try {
            send(Command::stop, {});
        } catch (const std::exception&) {
            // The thread has ended already, and said why.
        }
        thread_.join();
    }

    void add_root(const std::string& root) { send(Command::add, root).get(); }
    void remove_root(const std::string& root) { send(Command::remove, root).get(); }

private:
    std::future<void> send(decltype(Command::what) what, const std::string& root) {
        Command command{what, root, {}};
        auto done = command.done.get_future();
        if (std::this_thread::get_id() == thread_.get_id()) {
            execute(command);  // from the callback
            return done;
        }
        {
            std::lock_guard lock(mutex_);
            if (ended_) throw std::runtime_error("folder watching has stopped");
            commands_.push_back(std::move(command));
        }
        if (!::PostQueuedCompletionStatus(port_.get(), 0, kCommandKey, nullptr)) throw_last_error("completion port");
        return done;
    }

    void run() {
        try {
            loop();
        } catch (const std::exception& e) {
            // Nothing will be followed from here on: say so, and let every root be looked at.
            logging::log_failure(log(), spdlog::level::err, "Folder watching stopped", e);
            for (const auto& [root, keys] : keys_) append_collapsed(batch_, {root, root, Kind::rescan});
            deliver();
            try {
                shut_down();
            } catch (const std::exception& again) {
                // Reads may still write into their buffers: those stay allocated.
                logging::log_failure(log(), spdlog::level::err, "Folder watches left open", again);
                for (auto& [key, watch] : watches_) watch.release();
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        for (auto& command : commands_) {
            command.done.set_exception(std::make_exception_ptr(std::runtime_error("folder watching has stopped")));
        }
        commands_.clear();
    }

    void loop() {
        while (true) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            const BOOL ok = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE);
            const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
            if (!overlapped) {
                if (!ok) throw_os_error(windows_error_to_errno(error), "completion port");
                if (!run_commands()) return shut_down();
            } else {
                completed(key, bytes, error);
            }
            deliver();
        }
    }

    // False once asked to stop.
    bool run_commands() {
        std::deque<Command> commands;
        {
            std::lock_guard lock(mutex_);
            commands.swap(commands_);
        }
        for (auto& command : commands) {
            if (command.what == Command::stop) return false;
            execute(command);
        }
        return true;
    }

    void execute(Command& command) {
        try {
            if (command.what == Command::add) add(command.root);
            if (command.what == Command::remove) close(command.root);
            command.done.set_value();
        } catch (...) {
            command.done.set_exception(std::current_exception());
        }
    }

    void add(const std::string& root) {
        if (keys_.contains(root)) return;
        const std::string dir = paths::normalise(root);
        const DWORD attributes = ::GetFileAttributesW(wide_text::from_utf8(dir).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) throw_last_error(root);
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) throw_os_error(ENOTDIR, root);
        auto& keys = keys_[root];
        try {
            keys.push_back(open(root, dir, {}));
        } catch (...) {
            keys_.erase(root);
            throw;
        }
        // The folder holding the root (none above a drive or share).
        const auto slash = dir.find_last_of('\\');
        if (slash == std::string::npos || slash + 1 == dir.size()) return;
        const std::string parent = dir.substr(0, slash) + (dir.find('\\') == slash ? "\\" : "");
        try {
            keys.push_back(open(root, parent, wide_text::from_utf8(dir.substr(slash + 1))));
        } catch (const std::exception& e) {
            log().warn("Cannot watch the folder holding {}; its removal goes unnoticed: {}", root, e.what());
        }
    }

    ULONG_PTR open(const std::string& root, const std::string& dir, const std::wstring& guarded_name) {
        auto watch = std::make_unique<Watch>();
        watch->root = root;
        watch->dir = dir;
        watch->guarded_name = guarded_name;
        // Shared for deletion, so that watching never keeps anyone from renaming or deleting.
        watch->folder = UniqueHandle(::CreateFileW(wide_text::from_utf8(dir).c_str(), FILE_LIST_DIRECTORY,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
        if (!watch->folder) throw_last_error(dir);
        const ULONG_PTR key = next_key_++;
        if (!::CreateIoCompletionPort(watch->folder.get(), port_.get(), key, 0)) throw_last_error(dir);
        if (!issue(*watch)) throw_last_error(dir);
        watches_[key] = std::move(watch);
        return key;
    }

    // Stops watching `root`; each watch goes once its read has come back cancelled.
    void close(const std::string& root) {
        const auto found = keys_.find(root);
        if (found == keys_.end()) return;
        const auto keys = std::move(found->second);
        keys_.erase(found);
        for (const ULONG_PTR key : keys) {
            Watch& watch = *watches_.at(key);
            watch.closing = true;
            if (!watch.in_flight) {
                watches_.erase(key);
            } else {
                ::CancelIoEx(watch.folder.get(), &watch.overlapped);
            }
        }
    }

    bool issue(Watch& watch) {
        watch.overlapped = OVERLAPPED{};
        const bool tree = watch.guarded_name.empty();
        watch.in_flight = ::ReadDirectoryChangesW(watch.folder.get(), watch.buffer.data(), kBufferBytes, tree,
                                                  tree ? kFilter : FILE_NOTIFY_CHANGE_DIR_NAME, nullptr, &watch.overlapped,
                                                  nullptr);
        return watch.in_flight;
    }

    void completed(ULONG_PTR key, DWORD bytes, DWORD error) {
        const auto found = watches_.find(key);
        if (found == watches_.end()) return;
        Watch& watch = *found->second;
        watch.in_flight = false;
        if (watch.closing) {
            watches_.erase(found);
            return;
        }
        if (!watch.guarded_name.empty()) return guard_completed(watch, bytes, error);
        if (error == ERROR_NOTIFY_ENUM_DIR || (error == ERROR_SUCCESS && bytes == 0)) {
            log().warn("Events were lost in {}; it is looked at again", watch.root);
            append_collapsed(batch_, {watch.root, watch.root, Kind::rescan});
        } else if (error != ERROR_SUCCESS) {
            lose(watch, os_error_text(windows_error_to_errno(error)));
            return;
        } else {
            translate(watch);
        }
        if (!issue(watch)) lose(watch, os_error_text(windows_error_to_errno(::GetLastError())));
    }

    // The folder holding a root changed: whether the root itself went.
    void guard_completed(Watch& watch, DWORD bytes, DWORD error) {
        bool gone = false;
        if (error != ERROR_SUCCESS || bytes == 0) {
            gone = !is_folder(paths::normalise(watch.root));
        } else {
            const auto* base = reinterpret_cast<const BYTE*>(watch.buffer.data());
            for (DWORD offset = 0;;) {
                const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
                const bool ours = ::CompareStringOrdinal(info->FileName, static_cast<int>(info->FileNameLength / sizeof(WCHAR)),
                                                         watch.guarded_name.c_str(), static_cast<int>(watch.guarded_name.size()),
                                                         TRUE) == CSTR_EQUAL;
                if (ours && (info->Action == FILE_ACTION_REMOVED || info->Action == FILE_ACTION_RENAMED_OLD_NAME)) gone = true;
                if (!info->NextEntryOffset) break;
                offset += info->NextEntryOffset;
            }
        }
        if (gone) return lose(watch, "removed or renamed");
        if (!issue(watch)) lose(watch, os_error_text(windows_error_to_errno(::GetLastError())));
    }

    // The root vanished, moved away or cannot be read any more.
    void lose(const Watch& watch, const std::string& why) {
        const std::string root = watch.root;  // the watch goes with it
        log().info("Watched folder {} is gone or cannot be watched any more: {}", root, why);
        append_collapsed(batch_, {root, root, Kind::rescan});
        close(root);
    }

    void translate(const Watch& watch) {
        const auto* base = reinterpret_cast<const BYTE*>(watch.buffer.data());
        std::optional<std::string> renamed_from;
        bool from_skipped = false;
        for (DWORD offset = 0;;) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
            const std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
            const std::string relative = wide_text::to_utf8(name);
            const std::string path = directory_listing::join(watch.dir, relative);
            if (renamed_from && info->Action != FILE_ACTION_RENAMED_NEW_NAME) {
                batch_.push_back({watch.root, *std::exchange(renamed_from, std::nullopt), Kind::removed});
            }
            // The tree watch sees inside folders the library stays out of; what happens there is dropped.
            const bool inside_skipped = skipped_folders::lies_in_skipped(relative, '\\', false);
            const bool names_skipped = skipped_folders::lies_in_skipped(relative, '\\', true);
            switch (inside_skipped ? 0 : info->Action) {
                case FILE_ACTION_ADDED:
                    if (!(names_skipped && is_folder(path))) arrived(watch.root, path);
                    break;
                case FILE_ACTION_REMOVED: batch_.push_back({watch.root, path, Kind::removed}); break;
                case FILE_ACTION_MODIFIED:
                    // A folder's own time changes with what is in it: that is reported by itself.
                    if (!is_folder(path)) append_collapsed(batch_, {watch.root, path, Kind::changed});
                    break;
                case FILE_ACTION_RENAMED_OLD_NAME:
                    renamed_from = path;
                    from_skipped = names_skipped;
                    break;
                case FILE_ACTION_RENAMED_NEW_NAME:
                    renamed(watch.root, std::exchange(renamed_from, std::nullopt), from_skipped, path,
                            names_skipped && is_folder(path));
                    break;
                default: break;
            }
            if (!info->NextEntryOffset) break;
            offset += info->NextEntryOffset;
        }
        if (renamed_from) batch_.push_back({watch.root, *renamed_from, Kind::removed});
    }

    // A rename's new name, with its old one when it was reported: a folder renamed into a
    // skipped name leaves the library's view, and one renamed out of it arrives.
    void renamed(const std::string& root, const std::optional<std::string>& from, bool from_skipped,
                 const std::string& to, bool to_skipped) {
        if (to_skipped) {
            if (from && !from_skipped) batch_.push_back({root, *from, Kind::removed});
        } else if (from && !(from_skipped && is_folder(to))) {
            batch_.push_back({root, *from, Kind::renamed_from});
            batch_.push_back({root, to, Kind::renamed_to});
        } else {
            arrived(root, to);
        }
    }

    // Something appeared at `path`; a folder moved in brings its contents, which nothing else reports.
    void arrived(const std::string& root, const std::string& path) {
        append_collapsed(batch_, {root, path, Kind::changed});
        if (!is_folder(path) || directory_listing::is_link(path)) return;
        std::vector<std::string> subdirs;
        std::vector<std::string> files;
        directory_listing::list(path, subdirs, files, [&](const std::exception& e) {
            log().warn("Cannot list {}: {}", path, e.what());
            append_collapsed(batch_, {root, root, Kind::rescan});
        });
        for (const auto& name : files) append_collapsed(batch_, {root, directory_listing::join(path, name), Kind::changed});
        for (const auto& name : subdirs) {
            if (!skipped_folders::skips(name)) arrived(root, directory_listing::join(path, name));
        }
    }

    void deliver() {
        std::vector<Event> batch;
        batch.swap(batch_);
        deliver_batch(on_events_, batch);
    }

    // Cancels every read and waits for each to come back, so that no buffer is freed under one.
    void shut_down() {
        while (!keys_.empty()) close(keys_.begin()->first);
        while (!watches_.empty()) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            const BOOL ok = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE);
            if (!ok && !overlapped) throw_last_error("completion port");
            if (overlapped) watches_.erase(key);
        }
    }

    Callback on_events_;
    UniqueHandle port_;
    std::mutex mutex_;  // guards the two that follow
    std::deque<Command> commands_;
    bool ended_ = false;
    // The thread's own.
    std::map<ULONG_PTR, std::unique_ptr<Watch>> watches_;
    std::map<std::string, std::vector<ULONG_PTR>> keys_;  // root → its tree's watch, and its guard
    ULONG_PTR next_key_ = kCommandKey + 1;
    std::vector<Event> batch_;
    std::thread thread_;
};

FolderWatcher::FolderWatcher(Callback on_events) : impl_(std::make_unique<Impl>(std::move(on_events))) {}
FolderWatcher::~FolderWatcher() = default;
void FolderWatcher::add_root(const std::string& root) { impl_->add_root(root); }
void FolderWatcher::remove_root(const std::string& root) { impl_->remove_root(root); }

}  // namespace larkmoor::folder_watch
