/*
 * Looks for an existing variable first, because _putenv_s has no flag for keeping one.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace larkmoor::environment {

void set_variable(const std::string& name, const std::string& value, bool replace) {
    if (!replace && std::getenv(name.c_str()) != nullptr) return;
    ::_putenv_s(name.c_str(), value.c_str());
}

}  // namespace larkmoor::environment
