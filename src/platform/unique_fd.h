#pragma once
// POSIX only: a file descriptor closed when it goes away; -1 counts as none.
#include "core/os_error.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace larkmoor {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes now, reporting a failed close (the last write may only fail here) as OsError.
    void close_checked(const std::string& path) {
        if (::close(release()) != 0) throw_os_error(errno, path);
    }

private:
    int fd_ = -1;
};

}  // namespace larkmoor
