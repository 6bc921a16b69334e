#include "platform/process_limits.h"

#include "core/os_error.h"

#include <sys/resource.h>

#include <cerrno>

namespace larkmoor::platform {

void limit_own_memory(std::uint64_t bytes) {
    // The address space rather than the resident size: Linux enforces only this one.
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) throw_os_error(errno, "memory limit");
}

std::string executable_file_name(const std::string& base_name) { return base_name; }

}  // namespace larkmoor::platform
