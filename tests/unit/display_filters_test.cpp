// The display filters with the real ffmpeg: the picture that comes out has square pixels, the
// display aspect of the source, a longer side within the limit and, when asked, even sides.
#include "video/display_filters.h"

#include "platform/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace larkmoor::transcode {
namespace {

struct Size {
    int width;
    int height;
    bool operator==(const Size&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Size& s) { return out << s.width << "x" << s.height; }

// One picture of `source` (a lavfi test pattern with extra filters) through the chain, as a PNG.
Size filtered_size(const std::string& source, const DisplayFilterOptions& options) {
    test_support::TempDir dir;
    const std::string out = (dir.path() / "out.png").string();
    const process::Command command{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source,
                                   "-vf", display_filters(options), "-frames:v", "1", out};
    const auto made = process::run(command);
    EXPECT_EQ(made.exit_code, 0) << process::format_command(command) << "\n" << made.stderr_text;
    const auto probed = process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=width,height,sample_aspect_ratio", "-of", "csv=p=0", out});
    int width = 0, height = 0;
    char sar[32] = {};
    if (std::sscanf(probed.stdout_text.c_str(), "%d,%d,%31s", &width, &height, sar) < 2) return {0, 0};
    const std::string ratio = sar;
    EXPECT_TRUE(ratio.empty() || ratio == "1:1" || ratio == "N/A") << source << ": " << ratio;
    return {width, height};
}

TEST(DisplayFilters, GiveSquarePixelsWithinTheLimitAndEvenSidesWhenAsked) {
    struct Case {
        const char* what;
        std::string source;
        DisplayFilterOptions options;
        Size expected;
    };
    const Case cases[] = {
        {"square pixels pass as they are", "testsrc2=s=640x360:d=1", {}, {640, 360}},
        {"PAL 16:9 is widened", "testsrc2=s=720x576:d=1,setsar=64/45", {}, {1024, 576}},
        {"PAL 4:3 is narrowed", "testsrc2=s=720x576:d=1,setsar=16/15", {}, {768, 576}},
        {"odd sides become even", "testsrc2=s=321x241:d=1", {0, true}, {320, 240}},
        {"the smallest picture keeps two by two", "testsrc2=s=7x5:d=1", {0, true}, {6, 4}},
        {"odd sides stay unless asked", "color=red:s=7x5:d=1,format=yuv444p", {0, false}, {7, 5}},
        {"8K shrinks to the limit", "testsrc2=s=7680x4320:d=0.04", {1920, true}, {1920, 1080}},
        {"a portrait picture fits by its height", "testsrc2=s=1080x1920:d=0.04", {1280, true}, {720, 1280}},
        {"anamorphic and shrunk at once", "testsrc2=s=1440x1080:d=0.04,setsar=4/3", {1280, true}, {1280, 720}},
        {"smaller than the limit is not enlarged", "testsrc2=s=320x240:d=1", {1920, true}, {320, 240}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filtered_size(c.source, c.options), c.expected) << c.what;
    }
}

TEST(DisplayFilters, AnInterlacedSourceIsDeinterlacedAndAProgressiveOneLeftAlone) {
    // Top field white, bottom field black: a deinterlaced picture has no line-by-line combing left.
    test_support::TempDir dir;
    // Encoded as interlaced MPEG-2, as a DV or broadcast recording is: the decoder flags the pictures.
    const std::string clip = (dir.path() / "combed.mpg").string();
    const auto made = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "color=white:s=64x64:d=1,geq=lum='if(mod(Y,2),0,255)':cb=128:cr=128",
                                    "-c:v", "mpeg2video", "-q:v", "2", "-flags", "+ilme+ildct", "-top", "1", clip});
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
    // The mean difference between neighbouring lines, over the first picture.
    const auto combing = [&](const std::string& filters) {
        const auto r = process::run({"ffmpeg", "-hide_banner", "-v", "error", "-i", clip, "-vf",
                                     filters + ",format=gray", "-frames:v", "1", "-f", "rawvideo", "-"});
        EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
        const std::string& px = r.stdout_text;
        double sum = 0;
        int count = 0;
        for (std::size_t y = 1; y < 64 && y * 64 < px.size(); ++y) {
            for (std::size_t x = 0; x < 64; ++x) {
                sum += std::abs(static_cast<unsigned char>(px[y * 64 + x]) - static_cast<unsigned char>(px[(y - 1) * 64 + x]));
                ++count;
            }
        }
        return count ? sum / count : 0.0;
    };
    EXPECT_GT(combing("setfield=prog,setsar=1"), 200.0) << "the fixture must be combed";
    EXPECT_LT(combing(display_filters()), 100.0);
}

}  // namespace
}  // namespace larkmoor::transcode
