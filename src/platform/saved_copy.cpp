#include "platform/saved_copy.h"

#include "core/config.h"
#include "core/os_error.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace larkmoor::saved_copy {
namespace {

constexpr std::size_t kMaxNameBytes = 200;

bool forbidden(unsigned char c) {
    return c < 0x20 || c == 0x7f || std::strchr("/\\:*?\"<>|", c) != nullptr;
}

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

std::string candidate(const std::string& name, int counter) {
    if (counter == 0) return name;
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string suffix = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    return stem + "_" + std::to_string(counter) + suffix;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string sanitise_file_name(const std::string& wanted) {
    std::string name;
    name.reserve(wanted.size());
    for (unsigned char c : wanted) name += forbidden(c) ? '_' : static_cast<char>(c);
    auto trimmed = [](char c) { return c == '.' || c == ' ' || c == '\t'; };
    while (!name.empty() && trimmed(name.front())) name.erase(name.begin());
    while (!name.empty() && trimmed(name.back())) name.pop_back();
    if (name.size() > kMaxNameBytes) {
        const auto dot = name.rfind('.');
        std::string suffix = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
        std::string stem = name.substr(0, kMaxNameBytes - suffix.size());
        // Never cut a UTF-8 sequence in two.
        while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80) stem.pop_back();
        if (!stem.empty() && static_cast<unsigned char>(stem.back()) >= 0xC0) stem.pop_back();
        name = stem + suffix;
    }
    return name;
}

std::filesystem::path copy_into(const std::filesystem::path& source, const std::filesystem::path& folder,
                                const std::string& name) {
    return copy_into(*OpenedFile::open(source), folder, name);
}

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
        const std::string target = (folder / candidate(name, counter)).string();
        if (exists(target)) continue;
        if (rename_without_replacing(temporary.path(), target)) {
            temporary.keep();
            return target;
        }
    }
}

std::filesystem::path default_save_folder() {
    const auto home = config::home_dir();
    std::error_code ec;
    if (std::filesystem::is_directory(home / "Downloads", ec)) return home / "Downloads";
    return home;
}

}  // namespace larkmoor::saved_copy
