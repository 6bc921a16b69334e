#include "platform/usable_cpus.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace larkmoor::platform {

std::size_t usable_cpu_count() noexcept {
    // The mask covers the process's processor group, which is all a thread of it runs on
    // unless it asks for another group.
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        return static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(process_mask)));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace larkmoor::platform
