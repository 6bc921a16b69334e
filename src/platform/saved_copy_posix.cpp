/*
 * Copies an open file into a folder through directory-relative calls on one descriptor, so
 * renaming the folder's path midway does not redirect the copy. copy_into checks the opened
 * folder's identity, fills a temporary file, sets its mode and times, closes it and then renames
 * it to the first free name. Until that rename succeeds, TemporaryName owns the temporary entry
 * and unlinks it on any exception.
 */
#include "platform/saved_copy.h"

#include "core/os_error.h"
#include "platform/secure_random.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace larkmoor::saved_copy {
namespace {

// Removes the temporary file unless it was renamed into place.
class TemporaryName {
public:
    // Borrows `dir` without closing it, so the descriptor must outlive this object.
    TemporaryName(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    ~TemporaryName() {
        if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    const std::string& name() const { return name_; }
    // An empty name disarms the destructor. Call it only after the rename, or a failed copy would
    // leave its temporary file behind.
    void keep() { name_.clear(); }

private:
    int dir_;
    std::string name_;
};

// Device and inode together identify a folder, because inode numbers repeat across file systems.
FolderIdentity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A new hidden file in `dir`, made here and now: never an existing name, never through a link.
int create_temporary(int dir, const std::filesystem::path& folder, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = ".larkmoor-save-" + secure_random::hex(6);
        // O_EXCL makes an existing name, even a dangling link, fail with EEXIST, and the loop then
        // draws another name. Mode 0600 keeps the data private to the owner until copy_into
        // applies the source's bits.
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) throw_os_error(errno, folder.string());
    }
    throw_os_error(EEXIST, folder.string());
}

void copy_contents(int from, int to, const std::string& source, const std::string& target) {
    std::vector<char> buffer(1 << 20);
    while (true) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, source);
        }
        if (got == 0) return;
        // write() may take fewer bytes than offered. If 1000 were read and 600 written, the next
        // round offers the remaining 400 from offset 600.
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                throw_os_error(errno, target);
            }
            done += put;
        }
    }
}

// Renames `from` to `to` inside `dir` unless `to` exists; false when it does.
bool rename_without_replacing(int dir, const std::string& from, const std::string& to, const std::string& shown) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    // EINVAL and ENOSYS mean that the file system or kernel lacks this kind of rename, so the
    // fallbacks below get their turn. Other errors are final.
    if (errno != EINVAL && errno != ENOSYS) throw_os_error(errno, shown);
#endif
    // A file system without the flag: a hard link fails on an existing name as well.
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
        ::unlinkat(dir, from.c_str(), 0);
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) throw_os_error(errno, shown);
    // Neither (FAT, some network shares): check, then rename.
    struct stat st {};
    if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) throw_os_error(errno, shown);
    return true;
}

bool exists(int dir, const std::string& name) {
    struct stat st {};
    // Without following links, a dangling link also counts as a taken name.
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

// Follows links, as the open() in copy_into does, so both give the same identity for the same
// folder.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return identity_of(st);
}

std::filesystem::path copy_into(const OpenedFile& opened, const std::filesystem::path& folder, const std::string& name,
                                const FolderCheck& allowed) {
    const std::filesystem::path& source = opened.name();
    // Declared before `temporary`, so it is destroyed after it and unlinkat still has an open
    // directory to work in.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) throw_os_error(errno, folder.string());
    struct stat folder_st {};
    if (::fstat(dir.get(), &folder_st) != 0) throw_os_error(errno, folder.string());
    // The identity comes from the descriptor that receives the copy, not from a second look at the
    // path, so the folder checked is the folder written to. An empty `allowed` admits any folder.
    if (allowed && !allowed(identity_of(folder_st))) {
        throw FolderNotAllowed("not a folder chosen for saving: " + folder.string());
    }

    // The duplicate can be closed here while the caller's descriptor stays open.
    UniqueFd in(::fcntl(opened.descriptor(), F_DUPFD_CLOEXEC, 0));
    if (in.get() < 0) throw_os_error(errno, source.string());
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_os_error(errno, source.string());

    std::string temporary_name;
    UniqueFd out(create_temporary(dir.get(), folder, temporary_name));
    // Guards the name from here on; the steps below may throw.
    TemporaryName temporary(dir.get(), temporary_name);
    const std::string shown = (folder / temporary_name).string();
    copy_contents(in.get(), out.get(), source.string(), shown);
    // Permission bits and times as far as the file system keeps them.
    ::fchmod(out.get(), st.st_mode & 07777);
    // futimens expects access time first, then modification time.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
    // Closing comes before the rename loop, while `temporary` can still remove the file if
    // something throws.
    out.close_checked(shown);

    for (int counter = 0;; ++counter) {
        const std::string target = numbered_name(name, counter);
        // Skips names plainly taken. A name that appears after this check makes the rename return
        // false, and the next number is tried. With "a.txt" and "a_1.txt" present, the copy
        // becomes "a_2.txt".
        if (exists(dir.get(), target)) continue;
        if (rename_without_replacing(dir.get(), temporary.name(), target, (folder / target).string())) {
            temporary.keep();
            return folder / target;
        }
    }
}

}  // namespace larkmoor::saved_copy
