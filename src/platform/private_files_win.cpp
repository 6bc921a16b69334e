/*
 * Writes files through a temporary neighbour that is flushed and then moved over the target, and
 * leaves access rights to what the folder passes on. Failures delete the temporary file and are
 * thrown as errno values, so callers handle the same codes as on other systems.
 */
#include "platform/private_files.h"

#include "core/os_error.h"
#include "platform/secure_random.h"
#include "platform/wide_text.h"

#include <windows.h>

namespace larkmoor::private_files {

// The profile folder the data directory lives in is already closed to other accounts; Windows
// has no creation mask to narrow.
void keep_new_files_private() {}

// A fixed text, since no mask was ever read here.
std::string started_with_mask() { return "022"; }

void make_private_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw_os_error(ec.value(), dir.string());
}

void write_private_file(const std::filesystem::path& file, const std::string& content) {
    // The random suffix keeps two writers of the same file from sharing a temporary one.
    const std::filesystem::path temporary = file.string() + "." + secure_random::hex(6);
    const std::wstring temporary_name = wide_text::from_path(temporary);
    // CREATE_NEW fails if the name exists, so no existing file is overwritten; share mode 0 keeps
    // others from opening it while it is being written.
    HANDLE out = ::CreateFileW(temporary_name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
    if (out == INVALID_HANDLE_VALUE) throw_os_error(windows_error_to_errno(::GetLastError()), file.string());
    DWORD put = 0;
    // A short write counts as failure as well, and the flush runs only after a full one.
    const bool written = ::WriteFile(out, content.data(), static_cast<DWORD>(content.size()), &put, nullptr) &&
                         put == content.size() && ::FlushFileBuffers(out);
    // Read before CloseHandle() and DeleteFileW(), which may replace the thread's last error.
    const DWORD write_error = ::GetLastError();
    ::CloseHandle(out);
    if (!written) {
        ::DeleteFileW(temporary_name.c_str());
        throw_os_error(windows_error_to_errno(write_error), file.string());
    }
    if (!::MoveFileExW(temporary_name.c_str(), wide_text::from_path(file).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = ::GetLastError();
        ::DeleteFileW(temporary_name.c_str());
        throw_os_error(windows_error_to_errno(error), file.string());
    }
}

}  // namespace larkmoor::private_files
