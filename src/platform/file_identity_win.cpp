/*
 * Takes volume, file index, size and write time from one open handle, so that they describe the
 * same file even if the path is renamed meanwhile.
 */
#include "platform/file_identity.h"
#include "platform/wide_text.h"

#include <windows.h>

namespace larkmoor {

std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path) {
    // Access 0 is enough to query attributes and does not ask for read rights. The backup flag
    // lets folders open too; the attribute test below turns them away.
    HANDLE h = ::CreateFileW(wide_text::from_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!ok || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) return std::nullopt;
    // FILETIME counts 100 ns ticks from 1601; the subtraction below moves the start to 1970, and
    // 10,000,000 ticks past it become 1,000,000,000 ns.
    const std::int64_t ticks =
        (static_cast<std::int64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                        static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow),
                        (ticks - 116444736000000000LL) * 100};
}

}  // namespace larkmoor
