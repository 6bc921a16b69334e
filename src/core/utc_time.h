#pragma once
// UTC calendar times from Unix seconds and back, with the standard library's calendar only (no
// thread-unsafe or platform-specific C time functions).
#include <cstdint>

namespace larkmoor::utc_time {

struct Parts {
    int year = 1970;
    int month = 1;    // 1..12
    int day = 1;      // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 4;  // 0 = Sunday
};

Parts from_unix(std::int64_t unix_seconds);
std::int64_t to_unix(const Parts& parts);  // the weekday is not read

}  // namespace larkmoor::utc_time
