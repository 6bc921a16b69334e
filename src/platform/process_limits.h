#pragma once
// Limits a process puts on itself before it runs something it does not trust, and the name of a
// sibling executable on this system.
#include <cstdint>
#include <string>

namespace larkmoor::platform {

// From now on this process cannot use more than `bytes` of memory: a larger allocation fails (and
// the process may end) instead of taking the machine's memory. Throws OsError.
void limit_own_memory(std::uint64_t bytes);

// The file name of the program `base_name` ("larkmoor-tool" here, "larkmoor-tool.exe" on Windows).
std::string executable_file_name(const std::string& base_name);

}  // namespace larkmoor::platform
