// A disk that runs full while videos are indexed, on a real small file system: the failures say
// DISK_FULL (not ffmpeg's last lines), nothing stays waiting, and the work goes on by itself once
// space is freed, without a restart.
#include "blackbox/video_support.h"
#include "support/running_app.h"
#include "support/small_filesystem.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

// The media rows by file name: status and failure code.
std::map<std::string, std::pair<std::string, std::string>> states(Database& db) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (auto& row : db.rows("SELECT filename, status, error_code, error_message FROM media_files")) {
        out[*row["filename"]] = {*row["status"], row["error_code"].value_or("")};
    }
    return out;
}

}  // namespace

TEST(FullDisk, VideosFailAsDiskFullAndResumeOnceSpaceIsBack) {
    SKIP_WITHOUT_MODELS();
    TempDir home;
    SmallFilesystem small(home.path(), "16m");
    if (!small.mounted()) GTEST_SKIP() << small.why_not();
    install_test_models(home.path());
    // The database lives elsewhere, so that what fills up is where frames and proxies go.
    TempDir elsewhere;
    const fs::path db_file = elsewhere.path() / "data.db";
    TempDir library;
    const fs::path videos = library.path() / "videos";
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    make_video(videos / "frames_only.mp4", {"testsrc=s=128x96:d=4"}, h264);        // plays as it is
    make_video(videos / "needs_proxy.avi", {"testsrc=s=128x96:d=4"}, {"-c:v", "mpeg4"});  // gets a copy

    RunningApp app(home.path(), {{"DATABASE_URL", "sqlite:///" + db_file.string()}});
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    small.fill();

    auto job = wait_for_job(client, post_json(client, "/api/media/import/folder", {{"folder", videos.string()}})["data"]["job_id"]);
    EXPECT_EQ(job["status"], "completed") << job.dump();
    Database db(db_file);
    const std::pair<std::string, std::string> disk_full = {"error", "DISK_FULL"};
    ASSERT_TRUE(wait_for([&] {
        const auto now = states(db);
        return now.size() == 2 && now.at("frames_only.mp4") == disk_full && now.at("needs_proxy.avi") == disk_full;
    })) << ::testing::PrintToString(states(db));
    for (auto& row : db.rows("SELECT error_message FROM media_files")) {
        EXPECT_NE(row["error_message"]->find("No space left on device"), std::string::npos) << *row["error_message"];
    }

    small.free_space();
    const std::pair<std::string, std::string> indexed = {"indexed", ""};
    EXPECT_TRUE(wait_for([&] {
        const auto now = states(db);
        return now.at("frames_only.mp4") == indexed && now.at("needs_proxy.avi") == indexed;
    })) << ::testing::PrintToString(states(db));
    EXPECT_NE(app.log_text().find("Disk space is back"), std::string::npos);
    // Its playback copy follows once it is searchable.
    EXPECT_TRUE(wait_for([&] {
        return db.count("SELECT COUNT(*) FROM media_files WHERE filename = 'needs_proxy.avi' AND playback_status = 'copy'") == 1;
    }));
    EXPECT_TRUE(fs::is_regular_file(app.data_dir() / "proxies" / (db.rows("SELECT id FROM media_files WHERE filename = 'needs_proxy.avi'")[0]["id"].value() + ".mp4")));
    app.stop();
}
