/*
 * Copies an open file into a folder by way of a hidden temporary file that is moved to its final
 * name at the end. The calls here work on full paths, so OpenFolder holds the folder in place from
 * the identity check until the function leaves. TemporaryCopy owns both the output handle and the
 * temporary path, and cleans up whichever it still has. The data must be written and the handle
 * closed before the move.
 */
#include "platform/saved_copy.h"

#include "core/os_error.h"
#include "platform/secure_random.h"
#include "platform/wide_text.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <vector>

namespace larkmoor::saved_copy {
namespace {

// Removes the temporary file unless it was moved into place.
class TemporaryCopy {
public:
    // Takes ownership of `handle`, which the destructor closes unless close() has done so.
    explicit TemporaryCopy(std::wstring path, HANDLE handle) : path_(std::move(path)), handle_(handle) {}
    ~TemporaryCopy() {
        // The handle comes first: it was opened without sharing, so the file could not be deleted
        // while it is open.
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        if (!path_.empty()) ::DeleteFileW(path_.c_str());
    }
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;
    HANDLE handle() const { return handle_; }
    const std::wstring& path() const { return path_; }
    // Closes now, reporting a failed close (the last write may only fail here).
    void close(const std::string& name) {
        HANDLE h = handle_;
        // Cleared before CloseHandle, so that a throw from here does not make the destructor close
        // the same handle again.
        handle_ = INVALID_HANDLE_VALUE;
        if (!::CloseHandle(h)) throw_os_error(windows_error_to_errno(::GetLastError()), name);
    }
    // To be called once the move has succeeded; with an empty path the destructor deletes nothing.
    void keep() { path_.clear(); }

private:
    std::wstring path_;
    HANDLE handle_;
};

// The folder held open while the copy is made: without delete sharing it cannot be renamed or
// replaced meanwhile.
class OpenFolder {
public:
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. A failed open does not
    // throw here; identity() reports it as nothing.
    explicit OpenFolder(const std::filesystem::path& folder)
        : handle_(::CreateFileW(wide_text::from_path(folder).c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr)) {}
    ~OpenFolder() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    std::optional<FolderIdentity> identity() const {
        BY_HANDLE_FILE_INFORMATION info{};
        // The attribute test is needed because the same open also succeeds on an ordinary file.
        if (handle_ == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle_, &info) ||
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return std::nullopt;
        }
        // The file index arrives as two 32-bit halves: high 1 and low 2 give 0x100000002. The
        // volume serial number tells apart equal indexes on different volumes.
        return FolderIdentity{info.dwVolumeSerialNumber,
                              (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    }

private:
    HANDLE handle_;
};

}  // namespace

std::optional<FolderIdentity> folder_identity(const std::filesystem::path& folder) {
    // The folder is held only for this call, so copy_into takes the identity again from its own
    // handle.
    return OpenFolder(folder).identity();
}

std::filesystem::path copy_into(const OpenedFile& opened, const std::filesystem::path& folder, const std::string& name,
                                const FolderCheck& allowed) {
    // Declared before `temporary`, so the folder is still held when a failed copy is deleted.
    const OpenFolder held(folder);
    const auto identity = held.identity();
    // A folder that cannot be opened is reported as ENOTDIR too, since identity() does not tell
    // the cases apart.
    if (!identity) throw_os_error(ENOTDIR, folder.string());
    if (allowed && !allowed(*identity)) throw FolderNotAllowed("not a folder chosen for saving: " + folder.string());
    const std::wstring temporary_path =
        wide_text::from_path(folder / (".larkmoor-save-" + secure_random::hex(6)));
    // CREATE_NEW fails on an existing name instead of opening it, and a share mode of 0 keeps
    // others from opening the file while it is being filled.
    HANDLE out = ::CreateFileW(temporary_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (out == INVALID_HANDLE_VALUE) throw_os_error(windows_error_to_errno(::GetLastError()), folder.string());
    TemporaryCopy temporary(temporary_path, out);
    const std::string temporary_name = wide_text::to_utf8(temporary_path);

    std::vector<char> buffer(1 << 20);
    for (std::uint64_t offset = 0;;) {
        // Reads at an explicit offset that this loop tracks itself; 0 bytes marks the end of the
        // source.
        const std::size_t got = opened.read_at(offset, buffer.data(), buffer.size());
        if (got == 0) break;
        DWORD put = 0;
        if (!::WriteFile(out, buffer.data(), static_cast<DWORD>(got), &put, nullptr) || put != got) {
            throw_os_error(windows_error_to_errno(::GetLastError()), temporary_name);
        }
        offset += got;
    }
    // The time stamp as far as the file system keeps it.
    const std::int64_t ticks = opened.mtime_ns() / 100 + 116444736000000000LL;
    // FILETIME holds a 64-bit count of 100-nanosecond ticks as two 32-bit halves, hence the
    // division by 100, the mask and the shift.
    FILETIME written{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
    ::SetFileTime(out, nullptr, nullptr, &written);
    // The unshared handle would block the move, so it is closed first. The hidden attribute is
    // then cleared, or the saved copy would stay hidden under its final name.
    temporary.close(temporary_name);
    ::SetFileAttributesW(temporary_path.c_str(), FILE_ATTRIBUTE_NORMAL);

    // The move itself tests whether a name is free, leaving no gap between check and use. If
    // "a.txt" is taken, the next target is "a_1.txt".
    for (int counter = 0;; ++counter) {
        const std::filesystem::path target = folder / numbered_name(name, counter);
        // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing name.
        if (::MoveFileExW(temporary_path.c_str(), wide_text::from_path(target).c_str(), MOVEFILE_WRITE_THROUGH)) {
            temporary.keep();
            return target;
        }
        const DWORD error = ::GetLastError();
        // Only a taken name leads to another number. Any other error would repeat for every
        // number, so it ends the loop.
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
            throw_os_error(windows_error_to_errno(error), target.string());
        }
    }
}

}  // namespace larkmoor::saved_copy
