#pragma once
// Setting this process's environment variables (read by libraries we load, and by children).
#include <string>

namespace larkmoor::environment {

// Sets `name` to `value`; a variable that is already set is kept unless `replace`.
void set_variable(const std::string& name, const std::string& value, bool replace);

}  // namespace larkmoor::environment
