// Which names are media, and the naming helpers around them.
#include "importer/helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace larkmoor::helpers {
namespace {

TEST(DetectFileType, DecidesByTheLowerCasedExtensionOfTheLastComponent) {
    struct Case {
        std::string name;
        // Empty when the name is not taken for media.
        std::optional<std::string> type;
    };
    const std::vector<Case> cases = {
        {"a.jpg", "image"},
        {"a.JPG", "image"},
        {"a.JpEg", "image"},
        {"/p/x.png", "image"},
        {"x.bmp", "image"},
        {"x.gif", "image"},
        {"x.heic", "image"},
        {"x.HEIF", "image"},
        {"x.webp", "image"},
        {"clip.mp4", "video"},
        {"clip.MP4", "video"},
        {"clip.mov", "video"},
        {"clip.MKV", "video"},
        {"clip.avi", "video"},
        {"clip.m4v", "video"},
        {"clip.webm", "video"},
        // Only the last extension counts.
        {"x.mp4.jpg", "image"},
        {"x.jpg.mp4", "video"},
        {"x.jpg.txt", std::nullopt},
        // Hidden files are still files; a name that is only an extension has none.
        {".hidden.jpg", "image"},
        {"/p/.hidden.mov", "video"},
        {".mp4", std::nullopt},
        {"..mp4", std::nullopt},
        {"/p/.jpg", std::nullopt},
        // A directory's dots are not the file's extension.
        {"/album.jpg/readme", std::nullopt},
        {"/v.d/clip", std::nullopt},
        {"noext", std::nullopt},
        {"a.", std::nullopt},
        {"", std::nullopt},
        {"a.txt", std::nullopt},
        {"a.tif", std::nullopt},
        {"a.jpg ", std::nullopt},
    };
    for (const auto& c : cases) {
        // The quotes make the trailing blank of "a.jpg " and the empty name visible in a failure
        // message.
        EXPECT_EQ(detect_file_type(c.name), c.type) << '"' << c.name << '"';
    }
}

TEST(FileExtension, IsTheLastDotOnwardsAsWritten) {
    struct Case {
        std::string name;
        std::string extension;
    };
    // Leading dots belong to the name and start no extension: "..." has none, while "..a.b" has
    // ".b". A dot at the end does count, so "a." gives "." and not an empty string.
    const std::vector<Case> cases = {
        {"a.JPG", ".JPG"},       {"a.tar.gz", ".gz"}, {"/d.x/a.b.Mov", ".Mov"}, {".bashrc", ""},
        {"..", ""},              {"...", ""},         {"a.", "."},              {"/d.x/file", ""},
        {".hidden.jpeg", ".jpeg"}, {"..a.b", ".b"},   {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_extension(c.name), c.extension) << '"' << c.name << '"';
    }
}

TEST(GenerateUniqueFilename, IsARandomVersion4IdWithTheLowerCasedExtension) {
    // A UUID without its hyphens: 12 + 1 + 3 + 1 + 15 = 32 digits, with the version digit 4 at
    // index 12 and the variant digit, one of 8, 9, a or b, at index 16.
    const std::regex shape("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    struct Case {
        std::string name;
        std::string suffix;
    };
    const std::vector<Case> cases = {
        {"Holiday.JPG", ".jpg"},
        {"/p/clip.MoV", ".mov"},
        {"noext", ""},
        {".hidden", ""},
        {"a.b.PNG", ".png"},
    };
    for (const auto& c : cases) {
        const std::string name = generate_unique_filename(c.name);
        // An ASSERT, because substr(32) below throws on a name shorter than 32 characters. At
        // exactly 32, as for "noext", it returns an empty string, which is the suffix expected.
        ASSERT_EQ(name.size(), 32 + c.suffix.size()) << name;
        EXPECT_TRUE(std::regex_match(name.substr(0, 32), shape)) << name;
        EXPECT_EQ(name.substr(32), c.suffix) << name;
    }
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(generate_unique_filename("a.jpg"));
    // A repeated id would leave the set smaller than 1000. With 122 random bits in each, a repeat
    // by chance is out of the question.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(HumanReadableSize, WalksUpTheUnitsWithOneDecimal) {
    struct Case {
        double bytes;
        std::string text;
    };
    const double k = 1024.0;
    // The unit is settled before rounding: k * k - 1 bytes are 1023.999 KB, still under 1024, so
    // they stay in KB and only then print as 1024.0. 1280 / 1024 is exactly 1.25, a tie that goes
    // to the even digit 2. From TB there is no further step, so k to the fifth prints as 1024.0
    // TB.
    const std::vector<Case> cases = {
        {0, "0.0 B"},
        {1, "1.0 B"},
        {512, "512.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1280, "1.2 KB"},  // 1.25 is exact in binary and rounds to even
        {k * k - 1, "1024.0 KB"},
        {k * k, "1.0 MB"},
        {5.5 * k * k, "5.5 MB"},
        {k * k * k, "1.0 GB"},
        {k * k * k * k, "1.0 TB"},
        {3 * k * k * k * k, "3.0 TB"},
        {k * k * k * k * k, "1024.0 TB"},  // nothing beyond TB
    };
    for (const auto& c : cases) {
        EXPECT_EQ(human_readable_size(c.bytes), c.text) << c.bytes;
    }
}

}  // namespace
}  // namespace larkmoor::helpers
