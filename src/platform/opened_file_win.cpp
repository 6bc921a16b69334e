// Files are first located with a handle that may not read (access 0), so a file we must not open
// is refused before anything reads it; the readable handle is then reopened from that very handle.
// Beneath a directory every component is opened without following reparse points (links and
// junctions), and held without delete sharing so that none of them can be renamed or replaced
// while the walk goes on.
#include "platform/opened_file.h"

#include "platform/descriptor.h"
#include "platform/wide_text.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <vector>

namespace larkmoor {
namespace {

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    }
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
            h_ = other.release();
        }
        return *this;
    }
    HANDLE get() const { return h_; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Directories on the way stay where they are while we hold them.
constexpr DWORD kShareNoRename = FILE_SHARE_READ | FILE_SHARE_WRITE;

[[noreturn]] void throw_last_error(const std::string& name) {
    throw_os_error(windows_error_to_errno(::GetLastError()), name);
}

HANDLE locate(const std::wstring& path, DWORD share, bool follow_links) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // lets directories be opened too
    if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    return ::CreateFileW(path.c_str(), 0, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

BY_HANDLE_FILE_INFORMATION information(HANDLE h, const std::string& name) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) throw_last_error(name);
    return info;
}

// A component that must be a plain directory: no link, no junction.
Handle locate_directory(const std::wstring& path, const std::string& name) {
    Handle h(locate(path, kShareNoRename, false));
    if (h.get() == INVALID_HANDLE_VALUE) throw_last_error(name);
    const auto info = information(h.get(), name);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw_os_error(ELOOP, name);
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) throw_os_error(ENOTDIR, name);
    return h;
}

int as_descriptor(Handle h, const std::string& name) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY | _O_BINARY);
    if (fd < 0) throw_os_error(EMFILE, name);
    h.release();
    return fd;
}

std::int64_t unix_nanoseconds(const FILETIME& time) {
    // 100 ns steps since 1601-01-01.
    const std::int64_t ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return (ticks - 116444736000000000LL) * 100;
}

}  // namespace

std::shared_ptr<const OpenedFile> OpenedFile::from_located(int located_fd, std::filesystem::path name,
                                                           const Untouchable& untouchable) {
    struct Closer {
        int fd;
        ~Closer() { ::_close(fd); }
    } located{located_fd};
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(located_fd));
    const auto info = information(h, name.string());
    std::shared_ptr<OpenedFile> file(new OpenedFile());
    file->name_ = std::move(name);
    file->regular_ = !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    file->size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    file->device_ = info.dwVolumeSerialNumber;
    file->inode_ = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    file->mtime_ns_ = unix_nanoseconds(info.ftLastWriteTime);
    if (!file->regular_) return file;  // directories and devices are never read
    if ((untouchable && untouchable(file->device_, file->inode_)) || is_untouchable(file->device_, file->inode_)) throw UntouchableFile(file->name_.string());
    // The located file itself, whatever its name leads to by now.
    Handle readable(::ReOpenFile(h, GENERIC_READ, kShareAll, 0));
    if (readable.get() == INVALID_HANDLE_VALUE) throw_last_error(file->name_.string());
    const auto opened = information(readable.get(), file->name_.string());
    if (opened.dwVolumeSerialNumber != info.dwVolumeSerialNumber || opened.nFileIndexHigh != info.nFileIndexHigh ||
        opened.nFileIndexLow != info.nFileIndexLow) {
        throw_os_error(EBUSY, file->name_.string());  // replaced between the two opens
    }
    file->fd_ = as_descriptor(std::move(readable), file->name_.string());
    return file;
}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::_close(fd_);
}

std::size_t OpenedFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
    if (fd_ < 0) throw_os_error(EBADF, name_.string());
    const std::int64_t got = descriptor::read_at(fd_, offset, buffer, size);
    if (got < 0) throw_os_error(errno, name_.string());
    return static_cast<std::size_t>(got);
}


std::shared_ptr<const OpenedFile> OpenedFile::open(const std::filesystem::path& path, const Untouchable& untouchable) {
    Handle located(locate(wide_text::from_path(path), kShareAll, true));
    if (located.get() == INVALID_HANDLE_VALUE) throw_last_error(path.string());
    return from_located(as_descriptor(std::move(located), path.string()), path, untouchable);
}

std::shared_ptr<const OpenedFile> OpenedFile::open_beneath(const std::filesystem::path& root,
                                                           const std::string& relative,
                                                           const Untouchable& untouchable, BeneathWalk) {
    std::filesystem::path name = root / relative;
    // Either separator divides components here; a drive or stream name (":") leads out.
    std::vector<std::string> components;
    std::string part;
    for (std::size_t i = 0; i <= relative.size(); ++i) {
        if (i < relative.size() && relative[i] != '/' && relative[i] != '\\') {
            part += relative[i];
            continue;
        }
        if (part == ".." || part.find(':') != std::string::npos) throw_os_error(EXDEV, name.string());
        if (!part.empty() && part != ".") components.push_back(part);
        part.clear();
    }
    if (components.empty()) throw_os_error(ENOENT, name.string());
    // The root's parent may be reached through links; the root itself and what lies below it may not.
    std::vector<Handle> held;
    std::wstring current = wide_text::from_path(root);
    held.push_back(locate_directory(current, name.string()));
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        current += L"\\" + wide_text::from_utf8(components[i]);
        held.push_back(locate_directory(current, name.string()));
    }
    current += L"\\" + wide_text::from_utf8(components.back());
    Handle last(locate(current, kShareAll, false));
    if (last.get() == INVALID_HANDLE_VALUE) throw_last_error(name.string());
    if (information(last.get(), name.string()).dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        throw_os_error(ELOOP, name.string());
    }
    return from_located(as_descriptor(std::move(last), name.string()), std::move(name), untouchable);
}

bool is_refused_link_error(int error_number) {
    return error_number == ELOOP || error_number == EXDEV || error_number == EMLINK;
}

}  // namespace larkmoor
