#include "platform/usable_cpus.h"

#include <algorithm>
#include <thread>

#ifdef __linux__
#include <sched.h>

#include <cerrno>
#include <memory>
#endif

namespace larkmoor::platform {

std::size_t usable_cpu_count() noexcept {
#ifdef __linux__
    // A mask for machines with more CPUs than cpu_set_t holds is made on the heap, grown until
    // the kernel accepts its size.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
        CPU_ZERO_S(bytes, set);
        const int got = ::sched_getaffinity(0, bytes, set);
        const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (got == 0) return static_cast<std::size_t>(std::max(count, 1));
        if (errno != EINVAL) break;
    }
#endif
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace larkmoor::platform
