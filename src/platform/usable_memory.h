#pragma once
// How much memory this process may use: the machine's, or less where the process is confined
// (a cgroup's memory.max, a job object). Work that sizes itself by memory asks here.
#include <cstdint>

namespace larkmoor::platform {

// The smaller of physical memory and any limit set on this process; 0 when nothing can be read.
std::uint64_t usable_memory_bytes() noexcept;

}  // namespace larkmoor::platform
