// The worker and playback copies: a video is indexed first and its copy built after, and media
// that arrive while a copy is being built come first, the copy waiting and built again after them.
#include "indexer/indexer.h"

#include "unit/indexing_test_support.h"
#include "unit/video_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace larkmoor::indexer {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;

class PlaybackCopyWorker : public test_support::IndexingTest {};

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
    const auto video = add_media(clip.string(), "video");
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

}  // namespace
}  // namespace larkmoor::indexer
