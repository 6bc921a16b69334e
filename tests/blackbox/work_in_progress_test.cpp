// What happens to work in progress: a video deleted while ffmpeg works on it, an ffmpeg that
// stops making progress, a reset asked for while an import scans, and the program's descriptors
// across many ffmpeg runs.
#include "blackbox/api_test_support.h"
#include "blackbox/video_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <future>
#include <iterator>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

using Home = HomeWithModels;

// An ffmpeg on PATH that answers the version check and the encoder probes with the real one and
// runs the long jobs (frame extraction, transcoding) through `long_run`, a shell fragment with
// the real ffmpeg in $REAL.
fs::path stand_in_ffmpeg(const fs::path& dir, const std::string& long_run) {
    const fs::path bin = dir / "stand-in-bin";
    write_script(bin / "ffmpeg",
                 "REAL=" + sh_quote(real_ffmpeg()) +
                     "\n"
                     "case \" $* \" in\n"
                     "  *' fps=1'*|*' +faststart '*) " + long_run + " ;;\n"
                     "  *) exec \"$REAL\" \"$@\" ;;\n"
                     "esac\n");
    return bin;
}

std::int64_t id_of(Database& db, const std::string& filename) {
    auto rows = db.rows("SELECT id FROM media_files WHERE filename = " + sql_text(filename));
    return rows.empty() ? 0 : std::stoll(*rows[0]["id"]);
}

bool has_raw_frame(const fs::path& frames_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(frames_dir / "_raw", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("frame_")) return true;
    }
    return false;
}

// Every file the system could have written for the media.
std::vector<std::string> files_of(const fs::path& data, std::int64_t id) {
    const std::string name = std::to_string(id);
    std::vector<std::string> found;
    for (const fs::path& p : {data / "frames" / name, data / "proxies" / (name + ".mp4"),
                              data / "proxies" / (name + ".mp4.transcoding.mp4")}) {
        if (fs::exists(fs::symlink_status(p))) found.push_back(p.string());
    }
    return found;
}

int open_descriptors(int pid) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<int>(std::distance(fs::directory_iterator(fds), fs::directory_iterator()));
}

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
const std::vector<std::string> kMpeg4 = {"-c:v", "mpeg4"};

}  // namespace

// ffmpeg reads its input at the speed of playback here, so that each long run lasts as long as
// the clip and the deletion lands in the middle of it.
TEST(WorkInProgress, DeletingAVideoWhileFfmpegWorksOnItLeavesNothingOfIt) {
    SKIP_WITHOUT_MODELS();
    Home home;
    TempDir library;
    const fs::path lecture = library.path() / "lecture.avi";  // indexed, then given a playback copy
    const fs::path talk = library.path() / "talk.mp4";        // plays as it is: frames only
    const fs::path after = library.path() / "after.jpg";
    make_video(lecture, {"testsrc=s=160x120:d=40"}, kMpeg4);
    make_video(talk, {"testsrc=s=160x120:d=40"}, kH264);
    write_jpeg(after, 32, 32, {200, 30, 30});
    const fs::path bin = stand_in_ffmpeg(library.path(), "exec \"$REAL\" -re \"$@\"");

    RunningApp app(home.dir.path(), {{"PATH", path_with(bin)}});
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));
    const fs::path data = app.data_dir();
    ASSERT_TRUE(post_json(client, "/api/media/import/files",
                          {{"paths", {lecture.string(), talk.string(), after.string()}}})["success"]);
    ASSERT_TRUE(wait_for([&] { return id_of(db, "after.jpg") != 0; }));
    const auto lecture_id = id_of(db, "lecture.avi");
    const auto talk_id = id_of(db, "talk.mp4");

    struct Case {
        std::int64_t id;
        std::function<bool()> in_the_middle;
    };
    // In the order the worker meets them: the talk's frames come after the lecture's, and the
    // lecture's copy once nothing waits to be indexed.
    const std::vector<Case> cases = {
        {talk_id, [&] { return has_raw_frame(data / "frames" / std::to_string(talk_id)); }},
        {lecture_id, [&] { return fs::exists(data / "proxies" / (std::to_string(lecture_id) + ".mp4.transcoding.mp4")) &&
                                  db.count("SELECT transcode_progress FROM media_files WHERE id = " +
                                           std::to_string(lecture_id)) > 0; }},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(wait_for(c.in_the_middle, std::chrono::seconds(300))) << "media_id=" << c.id;
        const auto deleted = client.Delete(("/api/media/" + std::to_string(c.id)).c_str());
        ASSERT_EQ(deleted->status, 200);
        EXPECT_EQ(json_of(deleted)["message"], "Deleted");
        // Answered once the worker has let go: nothing of the media is left, nor written later.
        EXPECT_EQ(files_of(data, c.id), std::vector<std::string>{}) << "media_id=" << c.id;
        EXPECT_FALSE(row_exists(db, c.id));
        EXPECT_EQ(embeddings_of(db, c.id), 0);
    }

    // The worker goes on with the next media.
    ASSERT_TRUE(wait_for([&] {
        return db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexed' AND filename = 'after.jpg'") == 1;
    }));
    EXPECT_EQ(processes_mentioning(library.path().string()), 0);
    for (const auto& c : cases) EXPECT_EQ(files_of(data, c.id), std::vector<std::string>{}) << "media_id=" << c.id;
    EXPECT_EQ(names_in(data / "frames"), std::vector<std::string>{});
    EXPECT_EQ(names_in(data / "proxies"), std::vector<std::string>{});
    const std::string log = app.log_text();
    for (const auto& c : cases) {
        EXPECT_NE(log.find("media_id=" + std::to_string(c.id) + " was deleted while being indexed"), std::string::npos);
    }
}

// A transcode that falls silent and an extraction that keeps reporting without getting anywhere
// are both stopped after FFMPEG_STALL_SECONDS and leave the worker free: the extraction fails its
// media, the transcode only the video's playback copy (the video is indexed before it).
TEST(WorkInProgress, AStalledFfmpegFailsItsMediaAfterTheStallTime) {
    SKIP_WITHOUT_MODELS();
    Home home;
    TempDir library;
    const fs::path silent = library.path() / "silent.avi";
    const fs::path looping = library.path() / "looping.mp4";
    const fs::path after = library.path() / "after.jpg";
    make_video(silent, {"testsrc=s=64x48:d=2"}, kMpeg4);
    make_video(looping, {"testsrc=s=64x48:d=2"}, kH264);
    write_jpeg(after, 32, 32, {30, 200, 30});
    const fs::path bin = stand_in_ffmpeg(
        library.path(),
        "case \" $* \" in *' +faststart '*) echo 'Press [q] to stop' >&2; exec sleep 600 ;;\n"
        "      *silent.avi*) exec \"$REAL\" \"$@\" ;; esac\n"
        "    while :; do echo 'frame=    0 fps=0.0 q=0.0 size=N/A time=N/A bitrate=N/A speed=N/A' >&2; sleep 0.2; done");

    RunningApp app(home.dir.path(), {{"PATH", path_with(bin)}, {"FFMPEG_STALL_SECONDS", "2"}});
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));
    ASSERT_TRUE(post_json(client, "/api/media/import/files",
                          {{"paths", {silent.string(), looping.string(), after.string()}}})["success"]);
    ASSERT_TRUE(wait_for([&] { return id_of(db, "after.jpg") != 0 && all_settled(db); }, std::chrono::seconds(180)));

    auto rows = rows_by_name(db);
    struct Expected {
        const char* name;
        const char* code;
        const char* detail;
    };
    for (const auto& e : {Expected{"looping.mp4", "EXTRACT_FAILED",
                                   "Frame extraction failed: ffmpeg stalled: no progress for 2 s, so it was stopped"}}) {
        EXPECT_EQ(rows[e.name]["status"], "error") << e.name;
        EXPECT_EQ(rows[e.name]["error_code"], e.code) << e.name;
        EXPECT_EQ(rows[e.name]["error_message"], e.detail) << e.name;
    }
    EXPECT_EQ(rows["silent.avi"]["status"], "indexed");
    EXPECT_EQ(rows["silent.avi"]["playback_status"], "failed");
    EXPECT_EQ(rows["silent.avi"]["playback_error_code"], "TRANSCODE_FAILED");
    EXPECT_EQ(rows["silent.avi"]["playback_error_message"],
              "Could not prepare video for playback: ffmpeg stalled: no progress for 2 s, so it was stopped");
    EXPECT_EQ(rows["after.jpg"]["status"], "indexed");
    EXPECT_EQ(rows["silent.avi"]["transcode_progress"], "-1");
    EXPECT_EQ(names_in(app.data_dir() / "proxies"), std::vector<std::string>{});
    EXPECT_TRUE(wait_for([&] { return processes_mentioning(bin.string()) == 0; }, std::chrono::seconds(30)));
}

// The reset is refused while a scan is still registering files; once it is done the reset goes
// through. The scan is held in the middle by a write lock taken from outside.
TEST(WorkInProgress, ResetIsRefusedWhileAnImportScans) {
    TempDir home, library;
    const fs::path shots = library.path() / "shots";
    write_jpeg(library.path() / "shot.jpg", 8, 8, {90, 90, 90});
    constexpr int kFiles = 3000;
    fs::create_directories(shots);
    for (int i = 0; i < kFiles; ++i) fs::create_hard_link(library.path() / "shot.jpg", shots / ("shot" + std::to_string(i) + ".jpg"));

    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));
    // Known already, so the scan only counts them and the worker stays idle.
    db.execute("BEGIN");
    for (int i = 0; i < kFiles; ++i) {
        insert_media(db, {.filename = "shot" + std::to_string(i) + ".jpg",
                          .file_path = (shots / ("shot" + std::to_string(i) + ".jpg")).string()});
    }
    db.execute("COMMIT");

    db.slow_down_writes("slow_progress", "UPDATE OF files_found ON import_jobs", "1", 100000);
    const std::string job_id = post_json(client, "/api/media/import/folder", {{"folder", shots.string()}})["data"]["job_id"];
    // The scan writes its progress every few files, each write slowed down above: it is seconds
    // from its end when the lock is taken, and it cannot end without writing.
    db.execute("BEGIN IMMEDIATE");
    const bool scanning = db.count("SELECT COUNT(*) FROM import_jobs WHERE status = 'scanning'") == 1;
    ASSERT_TRUE(scanning) << "the scan ended before the lock; the fixture needs more files";
    auto reset = std::async(std::launch::async, [&] {
        auto c = app.client();
        return c.Post("/api/settings/reset-index", "", "application/json");
    });
    // A reset that waited for the lock instead of refusing would answer only after the rollback.
    const bool answered_while_locked = reset.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    db.execute("ROLLBACK");
    db.drop_trigger("slow_progress");
    auto refused = reset.get();
    EXPECT_TRUE(answered_while_locked);
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(json_of(refused)["message"], "Indexing is currently running. Please wait for it to finish before resetting.");

    auto job = wait_for_job(client, job_id);
    EXPECT_EQ(job["status"], "completed");
    EXPECT_EQ(job["files_skipped"], kFiles);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files"), kFiles);
    auto done = post_json(client, "/api/settings/reset-index", Json::object());
    EXPECT_EQ(done["data"], Json({{"removed_media", kFiles}}));
}

// Every video runs ffmpeg for its frames; none of those runs may leave a descriptor behind in
// the program.
TEST(WorkInProgress, DescriptorCountStaysFlatAcrossFiftyVideos) {
    SKIP_WITHOUT_MODELS();
    Home home;
    TempDir library;
    make_video(library.path() / "base.mp4", {"testsrc=s=64x48:d=1"}, kH264);
    const auto copies = [&](const fs::path& dir, int count) {
        fs::create_directories(dir);
        for (int i = 0; i < count; ++i) fs::create_hard_link(library.path() / "base.mp4", dir / ("clip" + std::to_string(i) + ".mp4"));
    };
    copies(library.path() / "warm-up", 3);
    copies(library.path() / "fifty", 50);

    RunningApp app(home.dir.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));
    const auto import_and_settle = [&](const char* folder) {
        auto job = wait_for_job(client, post_json(client, "/api/media/import/folder",
                                                  {{"folder", (library.path() / folder).string()}})["data"]["job_id"]);
        ASSERT_EQ(job["status"], "completed");
        ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(600)));
    };
    import_and_settle("warm-up");
    const int before = open_descriptors(app.child().pid());
    import_and_settle("fifty");
    const int after = open_descriptors(app.child().pid());
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexed'"), 53);
    EXPECT_LE(after, before + 5) << "from " << before << " to " << after;
}
