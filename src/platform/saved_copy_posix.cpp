#include "platform/saved_copy.h"

#include "core/os_error.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace larkmoor::saved_copy {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting a failed close (the last write may only fail here).
    void close_checked(const std::string& path) {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw_os_error(errno, path);
    }

private:
    int fd_;
};

// Removes the temporary file unless it was renamed into place.
class TemporaryName {
public:
    explicit TemporaryName(std::string path) : path_(std::move(path)) {}
    ~TemporaryName() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    std::string path_;
};

void copy_contents(int from, int to, const std::string& source, const std::string& target) {
    std::vector<char> buffer(1 << 20);
    while (true) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, source);
        }
        if (got == 0) return;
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

// Renames `from` to `to` unless `to` exists; false when it does.
bool rename_without_replacing(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) throw_os_error(errno, to);
#endif
    // A file system without the flag: a hard link fails on an existing name as well.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) throw_os_error(errno, to);
    // Neither (FAT, some network shares): check, then rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error(errno, to);
    return true;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path copy_into(const OpenedFile& opened, const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path& source = opened.name();
    Fd in(::fcntl(opened.descriptor(), F_DUPFD_CLOEXEC, 0));
    if (in.get() < 0) throw_os_error(errno, source.string());
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_os_error(errno, source.string());

    std::string pattern = (folder / ".larkmoor-save-XXXXXX").string();
    int out_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (out_fd < 0) throw_os_error(errno, folder.string());
    TemporaryName temporary(pattern);
    Fd out(out_fd);
    copy_contents(in.get(), out.get(), source.string(), temporary.path());
    // Permission bits and times as far as the file system keeps them.
    ::fchmod(out.get(), st.st_mode & 07777);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
    out.close_checked(temporary.path());

    for (int counter = 0;; ++counter) {
        const std::string target = (folder / numbered_name(name, counter)).string();
        if (exists(target)) continue;
        if (rename_without_replacing(temporary.path(), target)) {
            temporary.keep();
            return target;
        }
    }
}

}  // namespace larkmoor::saved_copy
