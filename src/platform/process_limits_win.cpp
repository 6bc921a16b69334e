#include "platform/process_limits.h"

#include "core/os_error.h"

#include <windows.h>

namespace larkmoor::platform {

void limit_own_memory(std::uint64_t bytes) {
    // A job of our own holding only this process; its handle stays open for the life of the
    // process (closing it would not lift the limit, but keeping it costs nothing).
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) throw OsError(std::nullopt, "Cannot create a job object: error " + std::to_string(::GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    info.ProcessMemoryLimit = static_cast<SIZE_T>(bytes);
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) ||
        !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(job);
        throw OsError(std::nullopt, "Cannot limit this process's memory: error " + std::to_string(error));
    }
}

std::string executable_file_name(const std::string& base_name) { return base_name + ".exe"; }

}  // namespace larkmoor::platform
