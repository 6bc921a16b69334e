// The size a video's record gets is the size it is shown at (square pixels, then turned by its
// rotation), read by the real ffprobe from tiny generated clips.
#include "platform/process.h"
#include "support/temp_dir.h"
#include "unit/video_test_support.h"
#include "video/transcode.h"
#include "video/video_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace larkmoor::transcode {
namespace {

namespace fs = std::filesystem;

using test_support::lavfi_h264;
using test_support::make_with_ffmpeg;

// Three clips separate the two steps behind a displayed size: the sample aspect ratio stretches
// the width first, then a quarter turn swaps width and height.
TEST(VideoFacts, SizeIsTheDisplayedOneTurnedByItsRotation) {
    test_support::TempDir dir;
    const fs::path pal = dir.path() / "pal_wide.mp4";
    // 720x576 samples shown at 16:9 have a sample aspect of 64:45, so the width becomes 720 * 64 /
    // 45 = 1024 while the height stays 576.
    make_with_ffmpeg(pal, lavfi_h264("testsrc2=s=720x576:r=25:d=0.2,setdar=16/9"));
    const fs::path turned = dir.path() / "pal_wide_turned.mp4";
    // Stream copy leaves the coded pictures as they are, so only the rotation tag can account for
    // 576x1024 here.
    make_with_ffmpeg(turned, {"-i", pal.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    const fs::path square = dir.path() / "square.mp4";
    make_with_ffmpeg(square, lavfi_h264("testsrc2=s=64x48:r=25:d=0.2"));
    struct Case {
        fs::path file;
        int width, height;
    };
    for (const Case& c : {Case{pal, 1024, 576}, Case{turned, 576, 1024}, Case{square, 64, 48}}) {
        const auto facts = probe_video_facts(c.file.string());
        EXPECT_EQ(facts.width, c.width) << c.file;
        EXPECT_EQ(facts.height, c.height) << c.file;
    }
    // The probe itself keeps the coded size; the stretch to 1024 shows only in the facts.
    const auto probe = probe_video(pal.string());
    ASSERT_TRUE(probe.picture);
    EXPECT_EQ(probe.picture->coded_width, 720);
    EXPECT_EQ(probe.picture->coded_height, 576);
}

// Sound with cover art has no picture stream; a file ffprobe cannot read is an error, not a video
// without a picture.
TEST(VideoFacts, CoverArtIsNoPictureAndAnUnreadableFileThrows) {
    test_support::TempDir dir;
    const fs::path song = dir.path() / "song.mp4";
    // The single MJPEG frame is a video stream to the container, and the attached_pic disposition
    // is what marks it as cover art.
    make_with_ffmpeg(song, {"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i", "testsrc2=s=64x48:d=1", "-map", "0", "-map", "1",
                "-frames:v", "1", "-c:v", "mjpeg", "-disposition:v", "attached_pic", "-c:a", "aac",
                "-metadata", "creation_time=2021-06-01T10:20:30Z"});
    const auto probe = probe_video(song.string());
    EXPECT_FALSE(probe.picture);
    // The first 19 characters run up to the seconds, so the form of any fraction or zone after
    // them does not matter.
    EXPECT_EQ(probe.creation_time.substr(0, 19), "2021-06-01T10:20:30");
    const auto facts = probe_video_facts(song.string());
    EXPECT_EQ(facts.width, 0);
    EXPECT_EQ(facts.height, 0);

    const fs::path garbage = dir.path() / "garbage.mp4";
    test_support::write_text(garbage, std::string(4096, 'g'));
    EXPECT_THROW(probe_video(garbage.string()), std::runtime_error);
}

TEST(VideoFacts, DisplayedWidthFollowsTheSampleAspectRatio) {
    struct Case {
        int width;
        const char* sar;
        int expected;
    };
    // 64 at 4:3 is 85.33 and gives 85; 3 at 1:9 is 0.33 yet gives 1, never 0. Ratios that are
    // missing, malformed, zero, negative or absurdly large leave the width unchanged.
    for (const Case& c : {Case{720, "64:45", 1024}, Case{720, "16:15", 768}, Case{64, "4:3", 85}, Case{64, "1:1", 64},
                          Case{64, "0:1", 64}, Case{64, "N/A", 64}, Case{64, "", 64}, Case{64, "-4:3", 64},
                          Case{64, "4:0", 64}, Case{64, "1000000:1", 64}, Case{3, "1:9", 1}}) {
        EXPECT_EQ(displayed_width(c.width, c.sar), c.expected) << c.width << " " << c.sar;
    }
}

}  // namespace
}  // namespace larkmoor::transcode
