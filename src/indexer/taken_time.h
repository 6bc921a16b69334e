#pragma once
// When a photo or video was taken, as the library stores it: ISO 8601 text as the file tells it,
// and the instant in Unix seconds by which the library sorts.
//
// - A photo's EXIF date with its offset: "2019-12-24T18:30:00+01:00".
// - A photo's EXIF date without an offset: the camera's wall-clock time, "2019-12-24T18:30:00";
//   sorted as a time of this machine's time zone.
// - A video's creation time (UTC in the container): "2021-06-01T10:20:30Z".
// - Neither: the file's modification time, this machine's local time with its offset.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkmoor::indexer {

struct TakenAt {
    std::string text;              // ISO 8601, whole seconds
    std::int64_t utc_seconds = 0;  // the instant, for ordering
    bool operator==(const TakenAt&) const = default;
};

// EXIF DateTimeOriginal with OffsetTimeOriginal ("+HH:MM", "-HH:MM", or empty/unusable for none).
// The date as EXIF writes it, "YYYY:MM:DD HH:MM:SS", or as cameras and tools also write it: '-'
// in the date, 'T' before the time, no seconds, a fraction of a second (dropped), a zone after
// the time ("+01:00", "Z"; it counts where OffsetTimeOriginal is missing); blanks, or a space and
// anything after it, are ignored. Nothing for a blank, zeroed or impossible date (a year before
// 1800, a day the month does not have, hour 24), so that the next source counts.
std::optional<TakenAt> taken_from_exif(std::string_view date_time, std::string_view offset);

// An ISO 8601 date and time as containers carry it ("2021-06-01T10:20:30.000000Z", a space for the
// "T", no seconds, "+02:00" / "+0200" / "+02" / "Z" or nothing), read as taken_from_exif reads a
// date; fractions of a second dropped. Nothing for text that is no such date, or for a container's
// zero date (1904-01-01 or 1970-01-01 at midnight UTC).
std::optional<TakenAt> taken_from_iso(std::string_view text);

// A file's modification time: local time here, with this machine's offset at that instant.
TakenAt taken_from_file_time(std::int64_t unix_seconds);

}  // namespace larkmoor::indexer
