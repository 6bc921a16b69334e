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

// Before 1800 no camera existed; such a year is a zeroed or made-up field.
constexpr int kEarliestYear = 1800;

bool valid(const utc_time::Parts& p) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (p.year < kEarliestYear || p.month < 1 || p.month > 12 || p.day < 1) return false;
    const int days = kDays[static_cast<std::size_t>(p.month - 1)] + (p.month == 2 && is_leap(p.year) ? 1 : 0);
    return p.day <= days && p.hour <= 23 && p.minute <= 59 && p.second <= 60;
}

struct WallClock {
    utc_time::Parts parts;
    std::string_view rest;  // what follows the time (a zone, a camera's padding)
};

// "YYYY:MM:DD HH:MM:SS" as EXIF writes it, and the variants cameras and tools write: '-' for the
// date's separators, 'T' between date and time, no seconds, a fraction of a second (dropped).
std::optional<WallClock> wall_clock(std::string_view text) {
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2),
               hour = digits(text, 11, 2), minute = digits(text, 14, 2);
    if (!year || !month || !day || !hour || !minute) return std::nullopt;
    const char separator = text[4];
    if ((separator != ':' && separator != '-') || text[7] != separator || text[13] != ':') return std::nullopt;
    if (text[10] != ' ' && text[10] != 'T' && text[10] != 't') return std::nullopt;
    std::size_t at = 16;
    int second = 0;
    if (at < text.size() && text[at] == ':') {
        const auto seconds = digits(text, at + 1, 2);
        if (!seconds) return std::nullopt;
        second = *seconds;
        at += 3;
        if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
            const std::size_t first = ++at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
            if (at == first) return std::nullopt;
        }
    }
    WallClock wall;
    wall.parts.year = *year;
    wall.parts.month = *month;
    wall.parts.day = *day;
    wall.parts.hour = *hour;
    wall.parts.minute = *minute;
    wall.parts.second = second;
    if (!valid(wall.parts)) return std::nullopt;
    wall.parts.second = std::min(second, 59);  // a leap second sorts as the second before it
    wall.rest = text.substr(at);
    return wall;
}

// "+HH:MM", "-HH:MM", "+HHMM", "-HHMM", "+HH", "-HH" or "Z" making up all of `text`: seconds east
// of UTC.
std::optional<int> offset_seconds(std::string_view text) {
    if (text == "Z" || text == "z") return 0;
    if (text.size() != 6 && text.size() != 5 && text.size() != 3) return std::nullopt;
    if (text[0] != '+' && text[0] != '-') return std::nullopt;
    if (text.size() == 6 && text[3] != ':') return std::nullopt;
    const auto hours = digits(text, 1, 2);
    const auto minutes = text.size() == 3 ? std::optional<int>(0) : digits(text, text.size() - 2, 2);
    if (!hours || !minutes || *hours > 18 || *minutes > 59) return std::nullopt;
    const int seconds = *hours * 3600 + *minutes * 60;
    return text[0] == '-' ? -seconds : seconds;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\0'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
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
    const auto wall = wall_clock(trimmed(date_time));
    if (!wall) return std::nullopt;
    // After the time: nothing, padding, or a zone some tools write into the date itself, which
    // counts where the separate tag is missing or unusable. A zone that is none is left out.
    const std::string_view after = wall->rest.substr(0, wall->rest.find_first_of(std::string_view(" \t\0", 3)));
    if (!after.empty() && after.front() != '+' && after.front() != '-' && after.front() != 'Z' && after.front() != 'z') {
        return std::nullopt;
    }
    std::optional<int> east = offset_seconds(trimmed(offset));
    if (!east && !after.empty()) east = offset_seconds(after);
    if (east) return with_offset(wall->parts, *east);
    return TakenAt{iso_text(wall->parts), local_wall_to_utc(wall->parts)};
}

std::optional<TakenAt> taken_from_iso(std::string_view text) {
    const auto wall = wall_clock(trimmed(text));
    if (!wall) return std::nullopt;
    if (wall->rest.empty()) return TakenAt{iso_text(wall->parts), local_wall_to_utc(wall->parts)};
    const auto east = offset_seconds(wall->rest);
    if (!east) return std::nullopt;
    const std::int64_t instant = utc_time::to_unix(wall->parts) - *east;
    // What a container holds when nobody set the time: its epoch.
    if (instant == 0 || instant == -2082844800) return std::nullopt;
    if (*east == 0) return TakenAt{iso_text(wall->parts) + "Z", instant};
    return with_offset(wall->parts, *east);
}

TakenAt taken_from_file_time(std::int64_t unix_seconds) {
    const std::int64_t offset = platform::local_utc_offset_at(unix_seconds);
    return {iso_text(utc_time::from_unix(unix_seconds + offset)) + offset_text(offset), unix_seconds};
}

}  // namespace larkmoor::indexer
