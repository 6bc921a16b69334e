// The worker and playback copies: a video is indexed first and its copy built after, media that
// arrive while a copy is being built come first (the copy waits and is built again after them),
// and a copy that is only wanted is not kept when it is larger than its original.
#include "indexer/indexer.h"

#include "unit/indexing_test_support.h"
#include "unit/video_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace larkmoor::indexer {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;

class PlaybackCopyWorker : public test_support::IndexingTest {
protected:
    // The data directory outlives each test's database, whose ids start at 1 again.
    std::int64_t add_video(const fs::path& clip) {
        const auto id = add_media(clip.string(), "video");
        forget(id);
        videos_.push_back(id);
        return id;
    }

    void TearDown() override {
        IndexingTest::TearDown();
        for (const auto id : videos_) forget(id);
    }

private:
    static void forget(std::int64_t id) {
        fs::remove_all(_frames_dir_for(id));
        fs::remove(_proxy_path_for(id));
    }
    std::vector<std::int64_t> videos_;
};

TEST_F(PlaybackCopyWorker, MediaToIndexComeBeforeACopyBeingBuilt) {
    use_generated_models();
    configure_core_once();
    // Copies wait while the gate exists; every other run is the real ffmpeg's.
    test_support::TempDir bin;
    const fs::path gate = files() / "gate";
    const auto real = process::which("ffmpeg");
    ASSERT_TRUE(real);
    test_support::write_script(bin / "ffmpeg", "case \" $* \" in *' +faststart '*) while [ -e '" + gate.string() +
                                                   "' ]; do sleep 0.05; done ;; esac\nexec '" + real->string() +
                                                   "' \"$@\"\n");
    test_support::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    test_support::write_bytes(gate, "");

    const fs::path clip = files() / "old.avi";  // the web view cannot play it
    test_support::make_clip(clip, {"-c:v", "mpeg4"}, {}, 2);
    const fs::path picture = files() / "later.jpg";
    test_support::make_with_ffmpeg(picture, {"-f", "lavfi", "-i", "testsrc=s=64x64", "-frames:v", "1"});
    const auto video = add_video(clip);
    enqueue_media(video);
    // Searchable first: indexed, then its copy under way.
    ASSERT_TRUE(eventually([&] { return row(video).playback_status == "building"; }));
    EXPECT_EQ(row(video).status, "indexed");
    EXPECT_GT(row(video).frames_indexed, 0);
    EXPECT_GE(row(video).transcode_progress, 0);
    EXPECT_EQ(get_current_processing_id(), video);

    const auto image = add_media(picture.string());
    enqueue_media(image);
    ASSERT_TRUE(eventually([&] { return row(image).status == "indexed"; }));
    EXPECT_EQ(log().count("utils.indexer", "media_id=" + std::to_string(video) +
                                               ": playback copy put back, media wait to be indexed"),
              1u);
    // Built again from the start once nothing waits.
    ASSERT_TRUE(eventually([&] { return row(video).playback_status == "building"; }));
    fs::remove(gate);
    ASSERT_TRUE(eventually([&] { return row(video).playback_status == "copy"; }));
    EXPECT_EQ(row(video).transcode_progress, -1);
    EXPECT_TRUE(fs::is_regular_file(_proxy_path_for(video)));
    EXPECT_FALSE(fs::exists(_proxy_path_for(video) + ".transcoding.mp4"));
}

// An interlaced original plays as it is; a copy made only to show it better is not kept when it
// is larger than the original.
TEST_F(PlaybackCopyWorker, ALargerCopyOfAnOriginalThatPlaysIsNotKept) {
    use_generated_models();
    configure_core_once();
    const fs::path clip = files() / "interlaced.mp4";
    test_support::make_with_ffmpeg(clip, {"-f", "lavfi", "-i", "testsrc2=s=128x96:r=25:d=2,noise=alls=30:allf=t",
                                          "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "20k", "-pix_fmt",
                                          "yuv420p", "-flags", "+ildct+ilme", "-x264-params", "interlaced=1:tff=1"});
    const auto video = add_video(clip);
    enqueue_media(video);
    ASSERT_TRUE(eventually([&] { return row(video).playback_status == "original"; }));
    EXPECT_EQ(row(video).status, "indexed");
    EXPECT_EQ(log().count("utils.indexer", "media_id=" + std::to_string(video) +
                                               ": the copy is larger than the original, which plays as it is; "
                                               "keeping the original"),
              1u);
    EXPECT_FALSE(fs::exists(_proxy_path_for(video)));
    EXPECT_FALSE(fs::exists(_proxy_path_for(video) + ".transcoding.mp4"));
}

}  // namespace
}  // namespace larkmoor::indexer
