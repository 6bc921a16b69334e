// UTC calendar arithmetic, and the timestamp text every table writes.
#include "core/utc_time.h"
#include "dao/common.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>

using namespace larkmoor;

TEST(UtcTime, CalendarPartsBothWaysAcrossLeapDaysAndCenturies) {
    struct Case {
        std::int64_t seconds;
        utc_time::Parts parts;
    };
    // Weekdays count from 0 for Sunday, so 1 January 1970, a Thursday, is 4. Second -1 needs
    // division that rounds down, or it would land on day 0. 2000 has a leap day and 2100 has none,
    // so 1 March 2100 directly follows 28 February.
    for (const Case& c : std::vector<Case>{{0, {1970, 1, 1, 0, 0, 0, 4}},
                                           {-1, {1969, 12, 31, 23, 59, 59, 3}},
                                           {951868799, {2000, 2, 29, 23, 59, 59, 2}},
                                           {4107542400, {2100, 3, 1, 0, 0, 0, 1}},
                                           {1714568645, {2024, 5, 1, 13, 4, 5, 3}}}) {
        const auto p = utc_time::from_unix(c.seconds);
        EXPECT_EQ(std::tie(p.year, p.month, p.day, p.hour, p.minute, p.second, p.weekday),
                  std::tie(c.parts.year, c.parts.month, c.parts.day, c.parts.hour, c.parts.minute, c.parts.second,
                           c.parts.weekday))
            << c.seconds;
        EXPECT_EQ(utc_time::to_unix(c.parts), c.seconds);
    }
}

TEST(UtcTime, TimestampTextIsTheCurrentUtcSecond) {
    // Both bounds are cut to whole seconds because the text has no fraction: written at 10.7 s it
    // reads 10, below an uncut lower bound. Two clock readings allow the second to change during
    // the call.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::string text = dao::now_text();
    const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // sscanf would accept unpadded numbers, so the zero padding is checked here.
    ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << text;
    utc_time::Parts p;
    ASSERT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &p.year, &p.month, &p.day, &p.hour, &p.minute, &p.second), 6);
    const auto at = utc_time::to_unix(p);
    EXPECT_GE(at, before.time_since_epoch().count());
    EXPECT_LE(at, after.time_since_epoch().count());
}
