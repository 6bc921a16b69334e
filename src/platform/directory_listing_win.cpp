/*
 * Lists a directory through the Windows find functions, converting names between UTF-8 and UTF-16
 * at the calls. Opening the search already yields the first entry, so the loop handles an entry
 * before asking for the next. Names are appended to the caller's lists, and those found before a
 * failure stay there.
 */
#include "platform/directory_listing.h"

#include "core/os_error.h"
#include "platform/wide_text.h"

#include <windows.h>

#include <memory>

namespace larkmoor::directory_listing {
namespace {

struct FindCloser {
    void operator()(HANDLE h) const noexcept { ::FindClose(h); }
};

bool names_directory(const std::string& dir, const WIN32_FIND_DATAW& entry) {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    // A link: what it points at decides.
    const DWORD target = ::GetFileAttributesW(wide_text::from_utf8(join(dir, wide_text::to_utf8(entry.cFileName))).c_str());
    return target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

bool list(const std::string& dir, std::vector<std::string>& subdirs, std::vector<std::string>& files,
          const std::function<void(const std::exception&)>& on_error) {
    WIN32_FIND_DATAW entry{};
    HANDLE raw = ::FindFirstFileExW(wide_text::from_utf8(join(dir, "*")).c_str(), FindExInfoBasic, &entry,
                                    FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (raw == INVALID_HANDLE_VALUE) {
        const int error = windows_error_to_errno(::GetLastError());
        on_error(OsError(error, os_error_text(error, dir)));
        return false;
    }
    // The failure value is not null, so it has to be ruled out before this point, or the
    // unique_ptr would try to close it. A search handle needs FindClose, not CloseHandle.
    std::unique_ptr<void, FindCloser> handle(raw);
    do {
        std::string name = wide_text::to_utf8(entry.cFileName);
        // In a do-while loop, continue jumps to the condition, so the next entry is still fetched.
        if (name == "." || name == "..") continue;
        (names_directory(dir, entry) ? subdirs : files).push_back(std::move(name));
    } while (::FindNextFileW(raw, &entry));
    // FindNextFileW returns false at the end and on error alike; the last error tells which, so no
    // other call may come between the loop and this test.
    if (const DWORD error = ::GetLastError(); error != ERROR_NO_MORE_FILES) {
        const int number = windows_error_to_errno(error);
        on_error(OsError(number, os_error_text(number, dir)));
        return false;
    }
    return true;
}

bool is_link(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(wide_text::from_utf8(path).c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // count as a link.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::string join(const std::string& dir, const std::string& name) {
    // A drive root already ends in a separator: "C:\" and "a.txt" give "C:\a.txt".
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
    return dir + "\\" + name;
}

}  // namespace larkmoor::directory_listing
