// Files are first located with O_PATH, which reads nothing and whose closing leaves every lock on
// the file alone, so a file we must not open is refused before anything opens it. Beneath a
// directory, openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel has it (Linux
// 5.6), else a walk of O_NOFOLLOW opens, one component at a time.
#include "platform/opened_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace larkmoor {
namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

constexpr int kLocate = O_PATH | O_CLOEXEC;

// The kernel's own walk; ENOSYS where it has none.
int locate_with_openat2(int dirfd, const std::string& relative) {
#if defined(__linux__) && defined(SYS_openat2)
    open_how how{};
    how.flags = kLocate;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EAGAIN && errno != EINTR) return -1;  // EAGAIN: a rename raced the walk
    }
#else
    (void)dirfd;
    (void)relative;
    errno = ENOSYS;
    return -1;
#endif
}

bool is_link_at(int dirfd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One component at a time, none of them a link.
int locate_by_walk(int dirfd, const std::string& relative) {
    std::stringstream parts(relative);
    std::string part;
    std::vector<std::string> components;
    while (std::getline(parts, part, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
        components.push_back(part);
    }
    if (components.empty()) {
        errno = ENOENT;
        return -1;
    }
    Descriptor current(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return -1;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        Descriptor next(::openat(current.get(), components[i].c_str(), kLocate | O_DIRECTORY | O_NOFOLLOW));
        if (next.get() < 0) {
            // A link where a directory should be says "not a directory": name it for what it is.
            if (errno == ENOTDIR && is_link_at(current.get(), components[i])) errno = ELOOP;
            return -1;
        }
        current = std::move(next);
    }
    // With O_PATH, O_NOFOLLOW locates a link itself rather than failing.
    Descriptor last(::openat(current.get(), components.back().c_str(), kLocate | O_NOFOLLOW));
    if (last.get() < 0) return -1;
    struct stat st {};
    if (::fstat(last.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    return last.release();
}

}  // namespace

std::shared_ptr<const OpenedFile> OpenedFile::from_located(int located_fd, std::filesystem::path name,
                                                           const Untouchable& untouchable) {
    Descriptor located(located_fd);
    struct stat st {};
    if (::fstat(located.get(), &st) != 0) throw_os_error(errno, name.string());
    std::shared_ptr<OpenedFile> file(new OpenedFile());
    file->name_ = std::move(name);
    file->regular_ = S_ISREG(st.st_mode);
    file->size_ = static_cast<std::uint64_t>(st.st_size);
    file->device_ = static_cast<std::uint64_t>(st.st_dev);
    file->inode_ = static_cast<std::uint64_t>(st.st_ino);
    file->mtime_ns_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (!file->regular_) return file;  // directories, pipes and devices are never read
    if ((untouchable && untouchable(file->device_, file->inode_)) || is_untouchable(file->device_, file->inode_)) throw UntouchableFile(file->name_.string());
    // The located file itself, whatever its name leads to by now.
    const std::string self = "/proc/self/fd/" + std::to_string(located.get());
    Descriptor readable(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (readable.get() < 0) throw_os_error(errno, file->name_.string());
    struct stat opened {};
    if (::fstat(readable.get(), &opened) != 0) throw_os_error(errno, file->name_.string());
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) throw_os_error(ESTALE, file->name_.string());
    file->fd_ = readable.release();
    return file;
}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t OpenedFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
    if (fd_ < 0) throw_os_error(EBADF, name_.string());
    for (;;) {
        const ssize_t got = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw_os_error(errno, name_.string());
    }
}


std::shared_ptr<const OpenedFile> OpenedFile::open(const std::filesystem::path& path, const Untouchable& untouchable) {
    const int located = ::open(path.c_str(), kLocate);
    if (located < 0) throw_os_error(errno, path.string());
    return from_located(located, path, untouchable);
}

std::shared_ptr<const OpenedFile> OpenedFile::open_beneath(const std::filesystem::path& root,
                                                           const std::string& relative,
                                                           const Untouchable& untouchable, BeneathWalk walk) {
    std::filesystem::path name = root / relative;
    // The root's parent may be reached through links (a home folder on another disk); the root
    // itself may not be one.
    const std::filesystem::path parent_path = root.parent_path().empty() ? "." : root.parent_path();
    Descriptor parent(::open(parent_path.c_str(), kLocate | O_DIRECTORY));
    if (parent.get() < 0) throw_os_error(errno, name.string());
    Descriptor dir(::openat(parent.get(), root.filename().c_str(), kLocate | O_DIRECTORY | O_NOFOLLOW));
    if (dir.get() < 0) {
        if (errno == ENOTDIR && is_link_at(parent.get(), root.filename())) errno = ELOOP;
        throw_os_error(errno, name.string());
    }
    int fd = walk == BeneathWalk::by_components ? -1 : locate_with_openat2(dir.get(), relative);
    if (walk == BeneathWalk::by_components || (fd < 0 && (errno == ENOSYS || errno == EPERM))) {
        fd = locate_by_walk(dir.get(), relative);
    }
    if (fd < 0) throw_os_error(errno, name.string());
    return from_located(fd, std::move(name), untouchable);
}

bool is_refused_link_error(int error_number) {
    return error_number == ELOOP || error_number == EXDEV || error_number == EMLINK;
}

}  // namespace larkmoor

