// What the queue state says of the media being indexed: its step, read from the progress fields
// the pipelines write, and the time the step may still take, from the pace it has kept.
#include "dao/media_file_dao.h"
#include "library/current_work.h"
#include "library/progress_rate.h"

#include <gtest/gtest.h>

namespace larkmoor::library {
namespace {

using namespace std::chrono_literals;

TEST(QueueProgress, TheStepComesFromTheProgressFields) {
    struct Case {
        const char* name;
        const char* type;
        // A transcode value of -1 means that no copy is under way, whereas 0 is a copy that has
        // just begun; testing for a value above zero would miss its start.
        std::int64_t total, extracted, indexed, transcode;
        const char* step;
        std::int64_t done, step_total;
    };
    // A copy under way outranks the frame counts and is measured out of 100. Otherwise extracted
    // equal to total means embedding, but only for a total above 0: the row of zeros must stay at
    // frames.
    const std::vector<Case> cases = {
        {"a picture", "image", 0, 0, 0, -1, "picture", 0, 1},
        {"a video before its first write", "video", 0, 0, 0, -1, "frames", 0, 0},
        {"seconds of video read for frames", "video", 601, 240, 0, -1, "frames", 240, 601},
        {"frames being embedded", "video", 80, 80, 30, -1, "embedding", 30, 80},
        {"all frames embedded", "video", 80, 80, 80, -1, "embedding", 80, 80},
        {"the playback copy, after the frames", "video", 80, 80, 80, 35, "playback_copy", 35, 100},
        {"a copy that starts at 0 is under way", "video", 80, 80, 80, 0, "playback_copy", 0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dao::MediaFileRow row;
        row.id = 7;
        row.filename = "clip.mov";
        row.file_type = c.type;
        row.frames_total = c.total;
        row.frames_extracted = c.extracted;
        row.frames_indexed = c.indexed;
        row.transcode_progress = c.transcode;
        const auto work = work_on(row);
        EXPECT_EQ(work.media_id, 7);
        EXPECT_EQ(work.filename, "clip.mov");
        EXPECT_EQ(work.step, c.step);
        EXPECT_EQ(work.done, c.done);
        EXPECT_EQ(work.total, c.step_total);
        // work_on sees a single row and so cannot know a pace; the estimate is left empty.
        EXPECT_EQ(work.eta_seconds, std::nullopt);
    }
}

TEST(QueueProgress, AnEstimateFollowsThePaceOfTheStepOnceItWasMeasured) {
    ProgressRate rate;
    // Times are passed in by the caller, so the pace is exact and the test need not wait.
    const auto t0 = ProgressRate::Clock::time_point{} + 1000s;
    EXPECT_EQ(rate.observe(1, "frames", 100, 600, t0), std::nullopt) << "one look measures no pace";
    EXPECT_EQ(rate.observe(1, "frames", 100, 600, t0 + 5s), std::nullopt) << "no progress, no pace";
    EXPECT_EQ(rate.observe(1, "frames", 100, 600, t0 + 5s), std::nullopt);
    EXPECT_EQ(rate.observe(1, "frames", 101, 600, t0 + 500ms), std::nullopt) << "under a second is too short";
    // 100 seconds of video in 10 s: the 400 left take 40 s.
    EXPECT_DOUBLE_EQ(*rate.observe(1, "frames", 200, 600, t0 + 10s), 40.0);
    EXPECT_DOUBLE_EQ(*rate.observe(1, "frames", 600, 600, t0 + 20s), 0.0);
}

TEST(QueueProgress, ANewMediaOrStepOrACountThatWentBackMeasuresAnew) {
    ProgressRate rate;
    const auto t0 = ProgressRate::Clock::time_point{} + 1000s;
    rate.observe(1, "frames", 0, 600, t0);
    ASSERT_TRUE(rate.observe(1, "frames", 300, 600, t0 + 10s));
    EXPECT_EQ(rate.observe(1, "embedding", 0, 80, t0 + 11s), std::nullopt);
    // Measured from the change of step: 20 in 2 s is 10 a second, and 60 are left.
    EXPECT_DOUBLE_EQ(*rate.observe(1, "embedding", 20, 80, t0 + 13s), 6.0);
    // Step and count are unchanged, so the new id alone has to discard the old pace.
    EXPECT_EQ(rate.observe(2, "embedding", 20, 80, t0 + 14s), std::nullopt);
    EXPECT_EQ(rate.observe(2, "embedding", 10, 80, t0 + 16s), std::nullopt) << "began again: measured from here";
    // From the 10 seen at 16 s, 20 more in 2 s leaves 50 at 10 a second. Keeping the start at 14 s
    // would give 20 s.
    EXPECT_DOUBLE_EQ(*rate.observe(2, "embedding", 30, 80, t0 + 18s), 5.0);
    EXPECT_EQ(rate.observe(3, "frames", 0, 0, t0 + 20s), std::nullopt);
    EXPECT_EQ(rate.observe(3, "frames", 50, 0, t0 + 30s), std::nullopt) << "an unknown total has no end to estimate";
}

}  // namespace
}  // namespace larkmoor::library
