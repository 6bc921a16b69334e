// The text a setting's JSON value is stored as, and the home-relative display of paths.
#include "web/settings_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

using larkmoor::web::settings::_display_path;
using larkmoor::web::settings::real_number_text;
using larkmoor::web::settings::setting_text;
using Json = nlohmann::ordered_json;

// Pins the exact text that a JSON value turns into when it is stored, and the short form in which
// a path below the home folder is shown. The tests run on tables: JSON text is parsed and
// converted, real numbers are converted and read back, and paths are paired with a home passed in
// as an argument. Values with no usable text, namely null, NaN and infinity, must throw.
TEST(SettingText, FollowsTheValueToTextRules) {
    struct Case {
        const char* json;
        const char* stored;
    };
    // The spelling of a number decides its kind: "-0" parses as an integer and loses its sign,
    // "-0.0" is a real and keeps it. Reals always show a point or an exponent, so 1e2 becomes
    // "100.0". The exponent form takes over below 0.0001 and from 1e16 up.
    for (const auto& c : {
             Case{"7", "7"},
             Case{"-3", "-3"},
             Case{"-0", "0"},
             Case{"0", "0"},
             Case{"18446744073709551615", "18446744073709551615"},
             Case{"-9223372036854775808", "-9223372036854775808"},
             Case{"5.0", "5.0"},
             Case{"0.15", "0.15"},
             Case{"-0.0", "-0.0"},
             Case{"1e2", "100.0"},
             Case{"0.1e1", "1.0"},
             Case{"2.5e-3", "0.0025"},
             Case{"0.0001", "0.0001"},
             Case{"0.00001", "1e-05"},
             Case{"1.5e-7", "1.5e-07"},
             Case{"1e15", "1000000000000000.0"},
             Case{"1e16", "1e+16"},
             Case{"123456789.125", "123456789.125"},
             Case{"1.7976931348623157e308", "1.7976931348623157e+308"},
             Case{"5e-324", "5e-324"},
             Case{"123456789012345678901234567890", "1.2345678901234568e+29"},  // beyond 64 bits
             Case{"true", "True"},
             Case{"false", "False"},
             Case{"\"\"", ""},
             Case{"\"fr\"", "fr"},
             Case{"\"  7.0  \"", "  7.0  "},
             Case{"\"true\"", "true"},
             Case{"\"\\u65e5\\u672c\"", "\xE6\x97\xA5\xE6\x9C\xAC"},
             Case{"[1, \"a\", null, 2.0]", "[1,\"a\",null,2.0]"},
             Case{"{\"b\": 1, \"a\": [true]}", "{\"b\":1,\"a\":[true]}"},  // member order kept
             Case{"[]", "[]"},
             Case{"{}", "{}"},
         }) {
        EXPECT_EQ(setting_text(Json::parse(c.json)), c.stored) << c.json;
    }
    EXPECT_THROW(setting_text(Json(nullptr)), std::invalid_argument);
}

// The shortest text is also exact: it reads back as the very same double.
TEST(SettingText, RealNumbersReadBackExactly) {
    // 9007199254740993.0 has no double of its own and is already rounded by the compiler. 1e-4 -
    // 1e-20 is the double just below 0.0001, where too few digits would read back as 0.0001
    // itself.
    for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-5, 6.02214076e23, 9007199254740993.0, 1e-4 - 1e-20,
                     std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                     std::numeric_limits<double>::max(), -123.456}) {
        const std::string text = real_number_text(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
    EXPECT_THROW(real_number_text(std::nan("")), std::invalid_argument);
    // HUGE_VAL is infinity here, which JSON cannot write as a number either.
    EXPECT_THROW(real_number_text(HUGE_VAL), std::invalid_argument);
}

// A home with or without a trailing slash gives the same text, and a path equal to the home
// becomes a bare "~". An empty home must be handled apart, since the empty string is a prefix of
// every path.
TEST(DisplayPath, ReplacesTheHomePrefixOnly) {
    struct Case {
        const char* path;
        const char* home;
        const char* shown;
    };
    for (const auto& c : {
             Case{"/home/ann/.larkmoor", "/home/ann", "~/.larkmoor"},
             Case{"/home/ann/.larkmoor", "/home/ann/", "~/.larkmoor"},
             Case{"/home/ann", "/home/ann", "~"},
             Case{"/srv/data/.larkmoor", "/home/ann", "/srv/data/.larkmoor"},
             Case{"/home/anna/.larkmoor", "/home/ann", "~a/.larkmoor"},  // a plain text prefix
             Case{"/.larkmoor", "/", "/.larkmoor"},                      // a root home hides nothing
             Case{"/x/.larkmoor", "", "/x/.larkmoor"},
         }) {
        EXPECT_EQ(_display_path(c.path, c.home), c.shown) << c.path << " with home " << c.home;
    }
}
