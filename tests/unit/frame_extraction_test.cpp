// Frame extraction with the real ffmpeg on tiny generated clips: every video with a picture keeps
// at least one frame (all dark, all white, shorter than a second), frames come out as a viewer
// sees them (square pixels, deinterlaced), a file with sound only is NO_FRAMES, a failure says
// ffmpeg's one meaningful line, and nothing is left in the frames directory of a failed run.
#include "embed/image_codecs.h"
#include "indexer/error_codes.h"
#include "indexer/frame_extraction.h"
#include "indexer/indexing_error.h"
#include "platform/process.h"
#include "unit/indexing_test_support.h"
#include "unit/video_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace larkmoor::indexer {
namespace {

namespace fs = std::filesystem;

using test_support::lavfi_h264;
using test_support::make_with_ffmpeg;

// How much neighbouring rows differ, on average over the grey values: combing makes every
// other row of another picture.
double row_contrast(const image_codecs::RgbImage& image) {
    double sum = 0.0;
    std::size_t count = 0;
    const auto grey = [&](int x, int y) {
        const auto* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
        return (p[0] + p[1] + p[2]) / 3.0;
    };
    for (int y = 0; y + 1 < image.height; ++y) {
        for (int x = 0; x < image.width; ++x, ++count) sum += std::abs(grey(x, y + 1) - grey(x, y));
    }
    return count ? sum / static_cast<double>(count) : 0.0;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class FrameExtraction : public test_support::IndexingTest {
protected:
    fs::path frames_dir(std::int64_t media_id) const { return files() / "frames" / std::to_string(media_id); }
};

TEST_F(FrameExtraction, EveryVideoWithAPictureKeepsFramesAsAViewerSeesThem) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool use_scene;
        std::vector<double> seconds;
        int width, height;
        double max_row_contrast = 255.0;
    };
    const std::vector<Case> cases = {
        // Every frame too dark: the one nearest mid-grey stays, here the brightest of the noise.
        {"night.mp4", lavfi_h264("color=c=0x06060c:s=64x48:r=10:d=3,noise=alls=20:allf=t"), true, {}, 64, 48},
        {"snow.mp4", lavfi_h264("color=c=white:s=64x48:r=10:d=3"), true, {}, 64, 48},
        // Of seconds all too dark (or all too bright), the one nearest the middle is kept.
        {"dusk.mp4", lavfi_h264("color=c=black:s=64x48:r=10:d=3", {"-vf", "drawbox=c=0x080808:t=fill:enable='between(t,1,1.9)'"}),
         true, {1.0}, 64, 48},
        {"glare.mp4", lavfi_h264("color=c=white:s=64x48:r=10:d=3", {"-vf", "drawbox=c=0xf8f8f8:t=fill:enable='gte(t,2)'"}),
         true, {2.0}, 64, 48},
        {"dark_then_shown.mp4",
         lavfi_h264("testsrc2=s=64x48:r=10:d=4", {"-vf", "drawbox=c=black:t=fill:enable='lt(t,2)'"}), false,
         {2.0, 3.0}, 64, 48},
        {"blink_0.04s.mp4", lavfi_h264("testsrc2=s=64x48:r=25:d=0.04"), true, {0.0}, 64, 48},
        {"blink_0.1s.mp4", lavfi_h264("testsrc2=s=64x48:r=25:d=0.1"), true, {0.0}, 64, 48},
        {"blink_0.467s.mp4", lavfi_h264("testsrc2=s=64x48:r=30:d=0.467"), true, {0.0}, 64, 48},
        // Stored 64 x 48 with pixels a third wider than high: shown 85 x 48.
        {"anamorphic.mp4", lavfi_h264("testsrc2=s=64x48:r=10:d=2,setsar=4/3"), false, {0.0, 1.0}, 85, 48},
        // Every stored picture weaves a grey field with a white one; deinterlaced, rows agree.
        {"interlaced.mp4",
         lavfi_h264("color=c=0x404040:s=64x48:r=50:d=2,drawbox=c=white:t=fill:enable='mod(n\\,2)',"
                    "tinterlace=mode=interleave_top,setfield=tff",
                    {"-flags", "+ildct+ilme", "-x264opts", "tff=1"}),
         false, {}, 64, 48, 40.0},
        // Too small for the deinterlacer: taken as it is.
        {"tiny.mkv", {"-f", "lavfi", "-i", "testsrc2=s=2x2:r=10:d=2", "-c:v", "ffv1"}, false, {}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path clip = files() / c.name;
        make_with_ffmpeg(clip, c.args);
        const auto media_id = add_media(clip.string(), "video");
        const auto frames = _extract_with_progress(media_id, clip.string(), frames_dir(media_id).string(), c.use_scene);
        ASSERT_FALSE(frames.empty());
        if (!c.seconds.empty()) {
            std::vector<double> seconds;
            for (const auto& f : frames) seconds.push_back(f.timestamp_sec);
            EXPECT_EQ(seconds, c.seconds);
        }
        for (const auto& f : frames) {
            const auto image = image_codecs::decode_rgb(f.frame_path);
            EXPECT_EQ(image.width, c.width) << f.frame_path;
            EXPECT_EQ(image.height, c.height) << f.frame_path;
            EXPECT_LE(row_contrast(image), c.max_row_contrast) << f.frame_path;
        }
        EXPECT_FALSE(fs::exists(frames_dir(media_id) / "_raw"));
        EXPECT_EQ(names_in(frames_dir(media_id)).size(), frames.size());
        EXPECT_EQ(row(media_id).frames_total, static_cast<std::int64_t>(frames.size()));
    }
}

TEST_F(FrameExtraction, WhatHasNoPictureOrCannotBeReadFailsWithItsOwnReasonAndLeavesNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // empty: the file is written as text
        std::string code;
        std::string detail_has;
    };
    const std::vector<Case> cases = {
        {"song.mp4", {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac"}, error_codes::NO_FRAMES, "only sound"},
        // The cover art of a song is no video.
        {"song_with_cover.mp4",
         {"-f", "lavfi", "-i", "sine=d=2", "-f", "lavfi", "-i", "testsrc2=s=64x48:d=1", "-map", "0", "-map", "1",
          "-frames:v", "1", "-c:v", "mjpeg", "-disposition:v", "attached_pic", "-c:a", "aac"},
         error_codes::NO_FRAMES, "only sound"},
        // ffmpeg's first complaint, whichever its version makes first.
        {"garbage.mp4", {}, error_codes::EXTRACT_FAILED, "Frame extraction failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path clip = files() / c.name;
        if (c.args.empty()) {
            test_support::write_bytes(clip, std::string(4096, 'g'));
        } else {
            make_with_ffmpeg(clip, c.args);
        }
        const auto media_id = add_media(clip.string(), "video");
        try {
            _extract_with_progress(media_id, clip.string(), frames_dir(media_id).string(), true);
            ADD_FAILURE() << "no failure";
        } catch (const IndexingError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_NE(e.detail().find(c.detail_has), std::string::npos) << e.detail();
            EXPECT_LE(e.detail().size(), 400u) << e.detail();
            EXPECT_EQ(e.detail().find('\n'), std::string::npos) << e.detail();
        }
        EXPECT_FALSE(fs::exists(frames_dir(media_id))) << testing::PrintToString(names_in(frames_dir(media_id)));
    }
}

}  // namespace
}  // namespace larkmoor::indexer
