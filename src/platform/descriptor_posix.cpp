/*
 * Maps the descriptor calls directly onto POSIX system calls, so errno reaches the caller as the
 * system set it.
 */
#include "platform/descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace larkmoor::descriptor {

int open_read_only(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

std::int64_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    for (;;) {
        // pread leaves the descriptor's own position alone, so a library reading the same
        // descriptor in sequence is not disturbed; a signal that arrives before any data gives
        // EINTR, and the loop asks again.
        const ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got;
    }
}

bool is_directory(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

void close(int fd) { ::close(fd); }

std::int64_t size(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

bool rewind(int fd) { return ::lseek(fd, 0, SEEK_SET) == 0; }

bool shared_with_libraries() { return true; }

}  // namespace larkmoor::descriptor
