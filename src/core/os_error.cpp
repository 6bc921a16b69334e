/*
 * Builds one error text from a POSIX number and an optional path: 2 with "a.txt" gives "[Errno 2]
 * No such file or directory: 'a.txt'" on Linux.
 */
#include "core/os_error.h"

#include <cstring>

namespace larkmoor {

std::string os_error_text(int error_number, const std::string& path) {
    std::string text = "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
    if (!path.empty()) text += ": '" + path + "'";
    return text;
}

void throw_os_error(int error_number, const std::string& path) {
    throw OsError(error_number, os_error_text(error_number, path));
}

}  // namespace larkmoor
