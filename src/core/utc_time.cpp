/*
 * Converts through the chrono calendar types, splitting a Unix time into whole days and the rest,
 * and joining them again.
 */
#include "core/utc_time.h"

#include <chrono>

namespace larkmoor::utc_time {

Parts from_unix(std::int64_t unix_seconds) {
    using namespace std::chrono;
    const sys_seconds at{seconds(unix_seconds)};
    // floor, not truncation: -1 belongs to 1969-12-31 and leaves 23:59:59, never a negative time
    // of day.
    const sys_days day = floor<days>(at);
    const year_month_day date(day);
    const hh_mm_ss time(at - day);
    Parts p;
    p.year = static_cast<int>(date.year());
    p.month = static_cast<int>(static_cast<unsigned>(date.month()));
    p.day = static_cast<int>(static_cast<unsigned>(date.day()));
    p.hour = static_cast<int>(time.hours().count());
    p.minute = static_cast<int>(time.minutes().count());
    p.second = static_cast<int>(time.seconds().count());
    p.weekday = static_cast<int>(weekday(day).c_encoding());
    return p;
}

std::int64_t to_unix(const Parts& p) {
    using namespace std::chrono;
    // A day past the month's end runs on: 31 April becomes 1 May.
    const sys_days day = year(p.year) / month(static_cast<unsigned>(p.month)) / std::chrono::day(static_cast<unsigned>(p.day));
    return duration_cast<seconds>(day.time_since_epoch() + hours(p.hour) + minutes(p.minute) + seconds(p.second))
        .count();
}

}  // namespace larkmoor::utc_time
