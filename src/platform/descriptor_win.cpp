/*
 * Provides the descriptor calls through the C runtime, except that reads at an offset go to the
 * Windows handle beneath the descriptor. The runtime's calls set errno themselves; on the handle
 * path it has to be set by hand.
 */
#include "platform/descriptor.h"

#include "platform/wide_text.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

namespace larkmoor::descriptor {

int open_read_only(const std::filesystem::path& path) {
    return ::_wopen(wide_text::from_path(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// ReadFile with an offset: the descriptor's own position moves, which nothing here relies on.
std::int64_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED at{};
    // The 64-bit offset travels in two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so a larger request is cut and the caller gets a short read.
    const DWORD want = size > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(size);
    if (!::ReadFile(handle, buffer, want, &got, &at)) {
        // With an explicit offset, a read starting at the end fails with this error; callers
        // expect 0 there.
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        errno = windows_error_to_errno(::GetLastError());
        return -1;
    }
    return got;
}

bool is_directory(int fd) {
    struct _stat64 info {};
    return ::_fstat64(fd, &info) == 0 && (info.st_mode & _S_IFDIR) != 0;
}

void close(int fd) { ::_close(fd); }

std::int64_t size(int fd) {
    struct _stat64 info {};
    return ::_fstat64(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

bool rewind(int fd) { return ::_lseeki64(fd, 0, SEEK_SET) == 0; }

bool shared_with_libraries() { return false; }

}  // namespace larkmoor::descriptor
