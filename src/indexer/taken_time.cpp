#include "indexer/taken_time.h"

#include "core/utc_time.h"
#include "platform/local_time.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace larkmoor::indexer {
namespace {

// Exactly `count` decimal digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool valid(const utc_time::Parts& p) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (p.year < 1 || p.month < 1 || p.month > 12 || p.day < 1) return false;
    const int days = kDays[static_cast<std::size_t>(p.month - 1)] + (p.month == 2 && is_leap(p.year) ? 1 : 0);
    return p.day <= days && p.hour <= 23 && p.minute <= 59 && p.second <= 60;
}

// "YYYY?MM?DD?HH:MM:SS" with any single character in the places of the date's separators and of
// the one between date and time (EXIF writes ':' and ' ', ISO '-' and 'T').
std::optional<utc_time::Parts> wall_clock(std::string_view text) {
    utc_time::Parts p;
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2),
               hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    p.year = *year;
    p.month = *month;
    p.day = *day;
    p.hour = *hour;
    p.minute = *minute;
    p.second = std::min(*second, 59);  // a leap second sorts as the second before it
    if (!valid(p)) return std::nullopt;
    return p;
}

// "+HH:MM", "-HH:MM", "+HHMM", "-HHMM" or "Z" making up all of `text`: seconds east of UTC.
std::optional<int> offset_seconds(std::string_view text) {
    if (text == "Z" || text == "z") return 0;
    if (text.size() != 6 && text.size() != 5) return std::nullopt;
    if (text[0] != '+' && text[0] != '-') return std::nullopt;
    const std::size_t minutes_at = text.size() == 6 ? 4 : 3;
    if (text.size() == 6 && text[3] != ':') return std::nullopt;
    const auto hours = digits(text, 1, 2), minutes = digits(text, minutes_at, 2);
    if (!hours || !minutes || *hours > 18 || *minutes > 59) return std::nullopt;
    const int seconds = *hours * 3600 + *minutes * 60;
    return text[0] == '-' ? -seconds : seconds;
}

std::string iso_text(const utc_time::Parts& p) {
    std::array<char, 32> buf{};
    std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
    return buf.data();
}

std::string offset_text(std::int64_t seconds) {
    if (seconds == 0) return "+00:00";
    const char sign = seconds < 0 ? '-' : '+';
    const std::int64_t magnitude = std::llabs(seconds) / 60;
    std::array<char, 48> buf{};
    std::snprintf(buf.data(), buf.size(), "%c%02lld:%02lld", sign, static_cast<long long>(magnitude / 60),
                  static_cast<long long>(magnitude % 60));
    return buf.data();
}

// The instant of a wall-clock time of this machine's zone (the offset in force then; in an hour
// that a change of clocks repeats or skips, one of the readings).
std::int64_t local_wall_to_utc(const utc_time::Parts& wall) {
    const std::int64_t as_utc = utc_time::to_unix(wall);
    const std::int64_t guess = as_utc - platform::local_utc_offset_at(as_utc);
    return as_utc - platform::local_utc_offset_at(guess);
}

TakenAt with_offset(const utc_time::Parts& wall, std::int64_t offset) {
    return {iso_text(wall) + offset_text(offset), utc_time::to_unix(wall) - offset};
}

}  // namespace

std::optional<TakenAt> taken_from_exif(std::string_view date_time, std::string_view offset) {
    const auto wall = wall_clock(date_time);
    if (!wall || date_time[4] != ':' || date_time[7] != ':') return std::nullopt;
    if (const auto east = offset_seconds(offset)) return with_offset(*wall, *east);
    return TakenAt{iso_text(*wall), local_wall_to_utc(*wall)};
}

std::optional<TakenAt> taken_from_iso(std::string_view text) {
    const auto wall = wall_clock(text);
    if (!wall || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) {
        return std::nullopt;
    }
    std::size_t rest = 19;
    if (rest < text.size() && (text[rest] == '.' || text[rest] == ',')) {
        ++rest;
        while (rest < text.size() && text[rest] >= '0' && text[rest] <= '9') ++rest;
    }
    const std::string_view zone = text.substr(rest);
    if (zone.empty()) return TakenAt{iso_text(*wall), local_wall_to_utc(*wall)};
    const auto east = offset_seconds(zone);
    if (!east) return std::nullopt;
    const std::int64_t instant = utc_time::to_unix(*wall) - *east;
    // What a container holds when nobody set the time: its epoch.
    if (instant == 0 || instant == -2082844800) return std::nullopt;
    if (*east == 0) return TakenAt{iso_text(*wall) + "Z", instant};
    return with_offset(*wall, *east);
}

TakenAt taken_from_file_time(std::int64_t unix_seconds) {
    const std::int64_t offset = platform::local_utc_offset_at(unix_seconds);
    return {iso_text(utc_time::from_unix(unix_seconds + offset)) + offset_text(offset), unix_seconds};
}

}  // namespace larkmoor::indexer
