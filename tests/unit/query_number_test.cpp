// Whole numbers from query parameters: decimal digits with blanks around, a sign and single "_"
// between digits; values outside 64 bits are held at the nearest end.
#include "web/query_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace larkmoor::web {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseWholeNumber, AcceptsDecimalWithBlanksSignAndDigitGroups) {
    struct Case {
        std::string text;
        std::int64_t value;
    };
    // Leading zeros do not switch to octal, so 007 is 7. Blanks include form feed and vertical
    // tab, and digit groups may have any length, as 1_2_3 shows.
    const std::vector<Case> cases = {
        {"0", 0},
        {"42", 42},
        {"007", 7},
        {"+5", 5},
        {"-3", -3},
        {"-0", 0},
        {" 12 ", 12},
        {"\t\n-8\r\n", -8},
        {"\f\v9\v", 9},
        {"1_000", 1000},
        {"1_2_3", 123},
        {"-1_000_000", -1000000},
        {" +2_5 ", 25},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_whole_number(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(ParseWholeNumber, HoldsValuesBeyond64BitsAtTheNearestEnd) {
    struct Case {
        std::string text;
        std::int64_t value;
    };
    // Too large a value is no error here. The rows on either side of each limit show that clamping
    // starts exactly there. The negative range reaches one further than the positive, so
    // -9223372036854775808 cannot be built by negating a positive 64-bit value.
    const std::vector<Case> cases = {
        {"9223372036854775806", kMax - 1},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"99999999999999999999999999", kMax},
        {"9_223_372_036_854_775_807", kMax},
        {"-9223372036854775807", kMin + 1},
        {"-9223372036854775808", kMin},  // still representable, so exact
        {"-9223372036854775809", kMin},
        {"-99999999999999999999999999", kMin},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_whole_number(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(ParseWholeNumber, RefusesAnythingElse) {
    // Blanks are dropped only at the outside, so "- 1" and "1 2" fail, and "1_ " fails because its
    // underscore still has no digit after it.
    const std::vector<std::string> refused = {
        "",      " ",     "\t\n",  "abc",  "1.5",   "1.",    ".5",    "1e3",  "0x10", "_1",    "1__2",
        "1_",    "1_ ",   "+",     "-",    "--1",   "+-1",   "- 1",   "1 2",  "+_1",  "-_1",   "1-",
        "12a",   "a12",   "1,000", "∞",   "nan",  "0b1",
    };
    for (const auto& text : refused) {
        // Bad syntax must be invalid_argument; size alone never causes a throw, as the test above
        // shows.
        EXPECT_THROW(parse_whole_number(text), std::invalid_argument) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace larkmoor::web
