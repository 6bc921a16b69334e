#pragma once
// A file opened once for reading, with what the system said of that very descriptor. Whoever
// serves a file checks, sizes and sends it through one OpenedFile, so that a name swapped for a
// link between the check and the read leads nowhere.
#include "core/os_error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace larkmoor {

// Tells files that must never be opened for reading here by their device and inode (another
// part's files whose locks a second descriptor would disturb). They are looked at without being
// opened, and refused.
using Untouchable = std::function<bool(std::uint64_t device, std::uint64_t inode)>;

// Thrown for a file that `Untouchable` names.
class UntouchableFile : public OsError {
public:
    explicit UntouchableFile(const std::string& path);
};

// Names the files that no open in this process may read, whoever asks: the database engine names
// its own. Every open below consults it besides the `untouchable` it is given.
void set_untouchable_files(Untouchable untouchable);
// Whether the process-wide rule names this file.
bool is_untouchable(std::uint64_t device, std::uint64_t inode);
// Throws UntouchableFile when `path` (links followed) is such a file; opens nothing. For paths handed to another program, which opens them itself.
void refuse_untouchable(const std::filesystem::path& path);

// How open_beneath walks: the kernel's own way where it has one, or component by component (the
// fallback, also chosen by tests).
enum class BeneathWalk { best, by_components };

class OpenedFile {
public:
    ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    // Reads up to `size` bytes at `offset`; 0 at the end. Throws OsError, EBADF for anything but a
    // regular file (which is never opened for reading).
    std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t size) const;
    // The whole file from its start (for pictures converted in memory).
    std::string read_all() const;

    int descriptor() const { return fd_; }
    const std::filesystem::path& name() const { return name_; }  // for messages only
    bool is_regular() const { return regular_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }
    std::int64_t mtime_ns() const { return mtime_ns_; }

    // Opens `path` as it is, links followed (files the user chose). Throws OsError, and
    // UntouchableFile for a file `untouchable` names.
    static std::shared_ptr<const OpenedFile> open(const std::filesystem::path& path, const Untouchable& untouchable = {});
    // Opens `relative` ('/'-separated, no ".." components) beneath the directory `root`, and
    // follows no symbolic link on the way: not in `relative`, and not `root`'s last component.
    // Throws OsError: ENOENT or ENOTDIR when something is missing, ELOOP or EXDEV when a link or
    // a way out of `root` was met; UntouchableFile as `open`.
    static std::shared_ptr<const OpenedFile> open_beneath(const std::filesystem::path& root,
                                                          const std::string& relative,
                                                          const Untouchable& untouchable = {},
                                                          BeneathWalk walk = BeneathWalk::best);

private:
    OpenedFile() = default;
    // Takes a descriptor that only locates a file; opens it for reading when it is a regular file
    // that `untouchable` does not name.
    static std::shared_ptr<const OpenedFile> from_located(int located_fd, std::filesystem::path name,
                                                          const Untouchable& untouchable);

    int fd_ = -1;
    std::filesystem::path name_;
    bool regular_ = false;
    std::uint64_t size_ = 0;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::int64_t mtime_ns_ = 0;
};

// Whether an OsError number from the open functions means that a link or a way out was refused.
bool is_refused_link_error(int error_number);

}  // namespace larkmoor
