#pragma once
// Where this user's and this program's directories are.
#include <filesystem>
#include <string>

namespace larkmoor::user_dirs {

// The user's home directory (HOME, else the password database; on Windows the user's profile).
std::filesystem::path home_dir();

// ~/.<app_name>, created with missing parents when absent.
std::filesystem::path data_dir(const std::string& app_name);

// The directory of the program's resources: the executable's directory when sql/schema.sql lies
// beside it (an installed build), else the source tree this program was built from.
std::filesystem::path base_dir(bool* packaged = nullptr);

// The running executable's directory.
std::filesystem::path executable_dir();

}  // namespace larkmoor::user_dirs
