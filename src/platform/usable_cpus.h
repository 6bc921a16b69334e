#pragma once
// How many CPUs this process may run on. The hardware's count overstates it when the process is
// confined (taskset, a container's cpuset, a job object): threads beyond it only take turns.

#include <cstddef>

namespace larkmoor::platform {

// The CPUs in this process's affinity mask; at least 1.
std::size_t usable_cpu_count() noexcept;

}  // namespace larkmoor::platform
