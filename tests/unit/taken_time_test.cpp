// Dates taken as photos and videos tell them, turned into the ISO text the library shows and the
// instant it sorts by; local times in a fixed zone with daylight saving (Central Europe).
#include "indexer/taken_time.h"
#include "support/time_zone.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

using namespace larkmoor;
using indexer::TakenAt;
using test_support::TimeZone;

namespace {

constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

}  // namespace

TEST(TakenTime, ExifDatesWithAndWithoutOffsets) {
    TimeZone zone(kCentralEurope);
    struct Case {
        std::string_view date;
        std::string_view offset;
        std::optional<TakenAt> expected;
    };
    const Case cases[] = {
        // With an offset: the text keeps it, the instant is exact.
        {"2019:12:24 18:30:00", "+01:00", TakenAt{"2019-12-24T18:30:00+01:00", 1577208600}},
        {"2019:12:24 18:30:00", "-05:30", TakenAt{"2019-12-24T18:30:00-05:30", 1577232000}},
        // Without one: the wall-clock time, sorted as this machine's local time (winter, summer).
        {"2019:12:24 18:30:00", "", TakenAt{"2019-12-24T18:30:00", 1577208600}},
        {"2020:07:01 12:00:00", "", TakenAt{"2020-07-01T12:00:00", 1593597600}},
        // An offset that is none is ignored; so is what libvips or a camera adds after the date.
        {"2019:12:24 18:30:00", "   :  ", TakenAt{"2019-12-24T18:30:00", 1577208600}},
        {"2019:12:24 18:30:00 (2019:12:24 18:30:00, ASCII)", "", TakenAt{"2019-12-24T18:30:00", 1577208600}},
        // The forms cameras and tools write besides EXIF's own: dashes, a 'T', no seconds, a
        // fraction of a second, padding.
        {"2019-12-24 18:30:00", "", TakenAt{"2019-12-24T18:30:00", 1577208600}},
        {"2019-12-24T18:30:00", "+01:00", TakenAt{"2019-12-24T18:30:00+01:00", 1577208600}},
        {"2019:12:24T18:30:00", "", TakenAt{"2019-12-24T18:30:00", 1577208600}},
        {"2019:12:24 18:30", "+01:00", TakenAt{"2019-12-24T18:30:00+01:00", 1577208600}},
        {"2019:12:24 18:30:00.123", "", TakenAt{"2019-12-24T18:30:00", 1577208600}},
        {"2019:12:24 18:30:00,5", "-05:30", TakenAt{"2019-12-24T18:30:00-05:30", 1577232000}},
        {"  2019:12:24 18:30:00  ", " +01:00 ", TakenAt{"2019-12-24T18:30:00+01:00", 1577208600}},
        {std::string_view("2019:12:24 18:30:00\0\0", 21), "", TakenAt{"2019-12-24T18:30:00", 1577208600}},
        // A zone inside the date counts where the separate tag is missing; one that is none is left out.
        {"2019:12:24 18:30:00+01:00", "", TakenAt{"2019-12-24T18:30:00+01:00", 1577208600}},
        {"2019:12:24 18:30:00.250-0530", "", TakenAt{"2019-12-24T18:30:00-05:30", 1577232000}},
        {"2019:12:24 17:30:00Z", "", TakenAt{"2019-12-24T17:30:00+00:00", 1577208600}},
        {"2019:12:24 18:30:00+01:00", "-05:00", TakenAt{"2019-12-24T18:30:00-05:00", 1577230200}},
        {"2019:12:24 18:30:00+01:00", "   :  ", TakenAt{"2019-12-24T18:30:00+01:00", 1577208600}},
        {"2019:12:24 18:30:00+25:00", "+01:00", TakenAt{"2019-12-24T18:30:00+01:00", 1577208600}},
        {"2019:12:24 18:30:00+25:00", "", TakenAt{"2019-12-24T18:30:00", 1577208600}},
        // The last moments of a leap year and a leap second.
        {"2020:02:29 23:59:60", "+00:00", TakenAt{"2020-02-29T23:59:59+00:00", 1583020799}},
        {"1800:01:01 00:00:00", "+00:00", TakenAt{"1800-01-01T00:00:00+00:00", -5364662400}},
        // Blank, zeroed or impossible dates are no dates, so the next source counts.
        {"", "+01:00", std::nullopt},
        {"   ", "", std::nullopt},
        {"    :  :     :  :  ", "", std::nullopt},
        {"0000:00:00 00:00:00", "", std::nullopt},
        {"1799:12:31 23:59:59", "", std::nullopt},
        {"2019:00:24 18:30:00", "", std::nullopt},
        {"2019:13:24 18:30:00", "", std::nullopt},
        {"2019:12:00 18:30:00", "", std::nullopt},
        {"2019:04:31 10:00:00", "", std::nullopt},
        {"2019:02:29 10:00:00", "", std::nullopt},
        {"1900:02:29 10:00:00", "", std::nullopt},
        {"2019:12:24 24:00:00", "", std::nullopt},
        {"2019:12:24 18:60:00", "", std::nullopt},
        {"2019:12:24 18:30:61", "", std::nullopt},
        // Written in no form we know.
        {"2019:12:24", "", std::nullopt},
        {"2019:12:24 18", "", std::nullopt},
        {"2019:12-24 18:30:00", "", std::nullopt},
        {"2019/12/24 18:30:00", "", std::nullopt},
        {"2019:12:24_18:30:00", "", std::nullopt},
        {"2019:12:24 18:30:0", "", std::nullopt},
        {"2019:12:24 18:30:00.", "", std::nullopt},
        {"2019:12:24 18:30:00pm", "", std::nullopt},
        {"24.12.2019 18:30", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(indexer::taken_from_exif(c.date, c.offset), c.expected) << c.date << " / " << c.offset;
    }
}

TEST(TakenTime, ContainerCreationTimes) {
    TimeZone zone(kCentralEurope);
    struct Case {
        const char* text;
        std::optional<TakenAt> expected;
    };
    const Case cases[] = {
        {"2021-06-01T10:20:30.000000Z", TakenAt{"2021-06-01T10:20:30Z", 1622542830}},
        {"2021-06-01 10:20:30Z", TakenAt{"2021-06-01T10:20:30Z", 1622542830}},
        {"2021-06-01T12:20:30+0200", TakenAt{"2021-06-01T12:20:30+02:00", 1622542830}},
        {"2021-06-01T12:20:30", TakenAt{"2021-06-01T12:20:30", 1622542830}},
        {"2021-06-01T10:20Z", TakenAt{"2021-06-01T10:20:00Z", 1622542800}},
        {"2021-06-01T12:20:30+02", TakenAt{"2021-06-01T12:20:30+02:00", 1622542830}},
        {"2021:06:01 10:20:30Z", TakenAt{"2021-06-01T10:20:30Z", 1622542830}},
        // What a muxer writes when nobody set the time.
        {"1970-01-01T00:00:00.000000Z", std::nullopt},
        {"1904-01-01T00:00:00Z", std::nullopt},
        {"", std::nullopt},
        {"2021-06-01T10:20:30 UTC", std::nullopt},
        {"2021-06-31T10:20:30Z", std::nullopt},
        {"1601-01-01T00:00:00Z", std::nullopt},
        {"0000-00-00T00:00:00Z", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(indexer::taken_from_iso(c.text), c.expected) << c.text;
}

TEST(TakenTime, FileTimesAreLocalWithTheOffsetThen) {
    TimeZone zone(kCentralEurope);
    EXPECT_EQ(indexer::taken_from_file_time(1577208600), (TakenAt{"2019-12-24T18:30:00+01:00", 1577208600}));
    EXPECT_EQ(indexer::taken_from_file_time(1593597600), (TakenAt{"2020-07-01T12:00:00+02:00", 1593597600}));
    TimeZone west("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(indexer::taken_from_file_time(1577208600), (TakenAt{"2019-12-24T12:30:00-05:00", 1577208600}));
}
