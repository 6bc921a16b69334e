/*
 * Creates the per-user data directory and locates the program's resources, building on home_dir
 * and executable_dir, which each system's own source defines.
 */
#include "platform/user_dirs.h"

#include "core/os_error.h"
#include "platform/paths.h"

#include <system_error>

#ifndef LARKMOOR_SOURCE_DIR
#define LARKMOOR_SOURCE_DIR "."
#endif

namespace larkmoor::user_dirs {

std::filesystem::path data_dir(const std::string& app_name) {
    auto dir = home_dir() / ("." + app_name);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // create_directories also returns false when the directory already exists, so ec alone tells a
    // failure.
    if (ec) throw_os_error(ec.value(), paths::text(dir));
    return dir;
}

std::filesystem::path base_dir(bool* packaged) {
    auto exe_dir = executable_dir();
    std::error_code ec;
    // With ec passed, a failed lookup yields false instead of throwing.
    bool installed = std::filesystem::is_regular_file(exe_dir / "sql" / "schema.sql", ec);
    if (packaged) *packaged = installed;
    return installed ? exe_dir : std::filesystem::path(LARKMOOR_SOURCE_DIR);
}

}  // namespace larkmoor::user_dirs
