/*
 * Answers each question with a fresh stat call, so a missing file, a dangling link and a folder
 * that may not be entered all read as false. Only make_directories reports why it failed.
 */
#include "platform/file_status.h"

#include "core/os_error.h"
#include "platform/paths.h"

#include <sys/stat.h>

namespace larkmoor {

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_non_empty_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

void make_directories(const std::filesystem::path& dir) {
    // With an error_code the library hands back the failure instead of throwing its own exception,
    // so it can be rethrown with number and path.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw_os_error(ec.value(), paths::text(dir));
}

}  // namespace larkmoor
