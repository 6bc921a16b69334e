/*
 * Starts from the machine's physical memory and lowers it to the limits of the job object this
 * process runs in.
 */
#include "platform/usable_memory.h"

#include <windows.h>

#include <algorithm>

namespace larkmoor::platform {

std::uint64_t usable_memory_bytes() noexcept {
    MEMORYSTATUSEX status{};
    // GlobalMemoryStatusEx fails unless dwLength holds the structure's size.
    status.dwLength = sizeof status;
    std::uint64_t usable = ::GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
    // A job object's limit on this process (or on the job as a whole) binds as well.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
    // A null job handle asks about the job this process belongs to; outside a job the call fails
    // and the physical size stands.
    if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr)) {
        const DWORD flags = job.BasicLimitInformation.LimitFlags;
        if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) && job.ProcessMemoryLimit > 0) {
            // 0 means unknown here, and min would keep it, so the limit replaces it.
            usable = usable == 0 ? job.ProcessMemoryLimit : std::min<std::uint64_t>(usable, job.ProcessMemoryLimit);
        }
        if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) && job.JobMemoryLimit > 0) {
            usable = usable == 0 ? job.JobMemoryLimit : std::min<std::uint64_t>(usable, job.JobMemoryLimit);
        }
    }
    return usable;
}

}  // namespace larkmoor::platform
