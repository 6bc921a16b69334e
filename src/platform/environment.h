#pragma once
// Setting this process's environment variables (read by libraries we load, and by children).
#include <filesystem>
#include <string>

namespace larkmoor::environment {

// Sets `name` to `value`; a variable that is already set is kept unless `replace`.
void set_variable(const std::string& name, const std::string& value, bool replace);

// Reads NAME=value lines; sets each variable unless the environment already has it.
// Blank lines and '#' comments are skipped; "export " prefixes and matching quotes are removed.
void load_dotenv(const std::filesystem::path& file);

}  // namespace larkmoor::environment
