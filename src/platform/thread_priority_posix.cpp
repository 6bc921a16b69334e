/*
 * Adds to the calling thread's niceness on Linux, addressing it by its kernel thread id; elsewhere
 * it does nothing.
 */
#include "platform/thread_priority.h"

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace larkmoor::platform {

void lower_this_thread_priority(int steps) noexcept {
#ifdef __linux__
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // -1 is also a valid niceness, so only errno, cleared beforehand, tells a failed getpriority
    // from it.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0) return;
    (void)::setpriority(PRIO_PROCESS, tid, current + steps);
#else
    (void)steps;  // elsewhere a niceness belongs to the whole process
#endif
}

}  // namespace larkmoor::platform
