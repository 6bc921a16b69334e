#pragma once
// Windows only: UTF-8, which the rest of the program speaks, to and from the UTF-16 of the wide
// system calls, and system error codes as the error numbers OsError carries.
#include <string>

namespace larkmoor {

namespace wide_text {
std::wstring from_utf8(const std::string& text);
std::string to_utf8(const std::wstring& text);
}  // namespace wide_text

// The errno value closest to a GetLastError() code (EIO for the rest).
int windows_error_to_errno(unsigned long error);

}  // namespace larkmoor
