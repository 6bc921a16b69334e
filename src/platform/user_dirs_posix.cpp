/*
 * Finds the home directory from the environment or the user database, and the executable's
 * directory from a /proc link.
 */
#include "platform/user_dirs.h"

#include "core/os_error.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace larkmoor::user_dirs {

std::filesystem::path home_dir() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    throw OsError(std::nullopt, "Cannot determine the home directory");
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without a readable /proc/self/exe the current directory stands in.
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

}  // namespace larkmoor::user_dirs
