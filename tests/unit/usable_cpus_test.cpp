// The CPUs a process may use, as the scan pool and the thumbnailer size themselves by: a process
// confined to fewer CPUs than the machine has (taskset, a container's cpuset) counts those only.
#include "platform/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace larkmoor::platform {
namespace {

TEST(UsableCpus, FollowTheAffinityMask) {
    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    const auto all = usable_cpu_count();
    EXPECT_EQ(all, static_cast<std::size_t>(CPU_COUNT(&original)));
    EXPECT_LE(all, std::max(1U, std::thread::hardware_concurrency()));

    // Confined to the first one or two of the CPUs it has.
    for (int keep : {1, 2}) {
        if (keep > CPU_COUNT(&original)) continue;
        cpu_set_t confined;
        CPU_ZERO(&confined);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < keep; ++cpu) {
            if (CPU_ISSET(cpu, &original)) {
                CPU_SET(cpu, &confined);
                ++kept;
            }
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof confined, &confined), 0);
        EXPECT_EQ(usable_cpu_count(), static_cast<std::size_t>(keep));
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(usable_cpu_count(), all);
}

}  // namespace
}  // namespace larkmoor::platform
