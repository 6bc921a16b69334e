#pragma once
// Windows only: UTF-8, which the rest of the program speaks, to and from the UTF-16 of the wide
// system calls, and system error codes as the error numbers OsError carries.
#include <filesystem>
#include <string>

namespace larkmoor {

namespace wide_text {
std::wstring from_utf8(const std::string& text);
std::string to_utf8(const std::wstring& text);

// Paths travel through the program as UTF-8 text, but MinGW's C++ library widens the bytes of a
// narrow text one by one when it makes a std::filesystem::path of it (while string() encodes
// UTF-8 properly). The system name such a path means: its units read back as bytes when they all
// fit one and form UTF-8 beyond ASCII, else the path as it is.
std::wstring from_path(const std::filesystem::path& path);
// A system name as a path whose string() is its UTF-8 text.
std::filesystem::path to_path(const std::wstring& name);
}  // namespace wide_text

// The errno value closest to a GetLastError() code (EIO for the rest).
int windows_error_to_errno(unsigned long error);

}  // namespace larkmoor
