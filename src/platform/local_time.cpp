#include "platform/local_time.h"

#include "core/utc_time.h"

#include <ctime>
#include <mutex>

namespace larkmoor::platform {

std::int64_t local_utc_offset_at(std::int64_t unix_seconds) noexcept {
    // std::localtime shares one result between callers: one at a time, copied out at once.
    static std::mutex mutex;
    const std::time_t at = static_cast<std::time_t>(unix_seconds);
    utc_time::Parts local;
    {
        std::lock_guard lock(mutex);
        const std::tm* parts = std::localtime(&at);
        if (parts == nullptr) return 0;
        local.year = parts->tm_year + 1900;
        local.month = parts->tm_mon + 1;
        local.day = parts->tm_mday;
        local.hour = parts->tm_hour;
        local.minute = parts->tm_min;
        local.second = parts->tm_sec;
    }
    return utc_time::to_unix(local) - unix_seconds;
}

}  // namespace larkmoor::platform
