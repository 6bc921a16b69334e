/*
 * Turns UTF-8 text into UTF-16 and back through the Windows conversion calls, and maps system
 * error codes to errno values. Each text conversion asks for the needed size first and then fills
 * a string of that size; from_path does the same through from_utf8 once it has recognised widened
 * UTF-8.
 */
#include "platform/wide_text.h"

#include <windows.h>

#include <cerrno>

namespace larkmoor {

namespace wide_text {

std::wstring from_utf8(const std::string& text) {
    // The system call reports a length of zero as an error, so empty text never reaches it.
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string to_utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr,
                          nullptr);
    return narrow;
}

// The two UTF-8 bytes C3 A9 of "é", widened to the units 00C3 00A9, come back as the single unit
// 00E9. A name that already holds 00E9 gives the lone byte E9, which is not UTF-8, and is returned
// unchanged.
std::wstring from_path(const std::filesystem::path& path) {
    const std::wstring& native = path.native();
    bool beyond_ascii = false;
    std::string bytes;
    bytes.reserve(native.size());
    for (wchar_t unit : native) {
        // A widened byte is at most FF, so one larger unit proves the name is real UTF-16.
        if (unit > 0xFF) return native;
        beyond_ascii = beyond_ascii || unit >= 0x80;
        bytes += static_cast<char>(unit);
    }
    if (!beyond_ascii) return native;
    // Without MB_ERR_INVALID_CHARS malformed bytes would be replaced and the call would still
    // succeed, so the test would accept anything.
    const bool utf8 = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                                            nullptr, 0) > 0;
    return utf8 ? from_utf8(bytes) : native;
}

std::filesystem::path to_path(const std::wstring& name) { return std::filesystem::path(name); }

}  // namespace wide_text

// Several codes share one number: a missing file, folder, drive or network share comes out as
// ENOENT.
int windows_error_to_errno(unsigned long error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return EEXIST;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EBUSY;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_READY: return ENODEV;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        default: return EIO;
    }
}

}  // namespace larkmoor
