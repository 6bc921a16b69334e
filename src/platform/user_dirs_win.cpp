/*
 * Finds the user's profile directory, from the environment first and the shell's known folders
 * second, and the running executable's directory.
 */
#include "platform/user_dirs.h"

#include "core/os_error.h"
#include "platform/wide_text.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <string>

namespace larkmoor::user_dirs {

std::filesystem::path home_dir() {
    if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile && *profile) return wide_text::to_path(profile);
    PWSTR known = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known))) {
        std::filesystem::path home = wide_text::to_path(known);
        ::CoTaskMemFree(known);
        return home;
    }
    throw OsError(std::nullopt, "Cannot determine the home directory");
}

std::filesystem::path executable_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::filesystem::current_path();
        // A result equal to the buffer's size means the path was cut off, so the buffer doubles,
        // from 260 to 520 and so on, until it fits. n leaves out the terminator, so the resize
        // keeps just the path.
        if (n < buffer.size()) {
            buffer.resize(n);
            return wide_text::to_path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace larkmoor::user_dirs
