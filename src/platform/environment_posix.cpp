/*
 * Leaves the choice between keeping and replacing to setenv's own overwrite flag.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace larkmoor::environment {

void set_variable(const std::string& name, const std::string& value, bool replace) {
    ::setenv(name.c_str(), value.c_str(), replace ? 1 : 0);
}

}  // namespace larkmoor::environment
