// The video road through the built program: videos made with ffmpeg's test sources are imported,
// indexed one frame per second, searched as moments and played, through proxies where needed.
#include "blackbox/video_support.h"
#include "platform/process.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <set>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

// Gives the first line ffprobe prints for one entry of one stream, the bare value without its key.
// The exit code is not looked at, so a file ffprobe cannot read shows up as an empty or unexpected
// value in the caller's comparison. Without a newline, find gives npos and substr keeps the whole
// text.
std::string ffprobe(const fs::path& file, const std::string& stream, const std::string& entry) {
    auto r = process::run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entry, "-of",
                           "default=noprint_wrappers=1:nokey=1", file.string()});
    return r.stdout_text.substr(0, r.stdout_text.find('\n'));
}

// Sorted, because a directory iterator promises no order and callers compare whole lists or take
// the first name. A folder that is not there gives the same empty list as an empty one.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using Home = HomeWithModels;

// Goes straight into the options of ffmpeg's test sources. Both sides are even, as H.264 in
// yuv420p requires.
const std::string kSmall = "s=128x96";

}  // namespace

// One library holds a video for each case: played as it is, in need of a proxy, partly black,
// unchanging, changing colour, and damaged. They are all indexed in one run, and the checks then
// go from rows to proxies, playback, frames, errors and search.
TEST(VideoRoad, IndexesFramesBuildsProxiesAndFindsMoments) {
    SKIP_WITHOUT_MODELS();
    Home home;
    TempDir library;
    const fs::path v = library.path() / "videos";
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    // Takes the first list by value, so the shared h264 options stay as they are for the next
    // video.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    make_video(v / "plain_aac.mp4", {"testsrc=" + kSmall + ":d=3", "sine=d=3"}, with(h264, {"-c:a", "aac", "-shortest"}));
    make_video(v / "silent.mp4", {"testsrc=" + kSmall + ":d=3"}, h264);
    // This one and the next two .mkv files each have one thing that calls for a proxy: MPEG-4
    // video in an AVI, ten-bit H.264, and AC-3 sound beside ordinary H.264.
    make_video(v / "legacy.avi", {"testsrc=" + kSmall + ":d=3"}, {"-c:v", "mpeg4"});
    make_video(v / "deep.mkv", {"testsrc=" + kSmall + ":d=3"},
               {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le"});
    make_video(v / "dolby.mkv", {"testsrc=" + kSmall + ":d=3", "sine=d=3"}, with(h264, {"-c:a", "ac3", "-shortest"}));
    // The box covers the whole picture while t is below 3, so seconds 0, 1 and 2 are black and
    // second 3 is the first with a picture.
    make_video(v / "late_start.mp4", {"testsrc=" + kSmall + ":d=6"},
               with(h264, {"-vf", "drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill:enable='lt(t,3)'"}));
    make_video(v / "static.mp4", {"color=c=0x3366aa:" + kSmall + ":d=5"}, h264);
    // Red fills seconds 0 to 2, green 3 to 5 and blue 6 to 8. Green is given in hex because
    // ffmpeg's colour of that name is a darker shade.
    make_video(v / "colours.mp4",
               {"color=c=red:" + kSmall + ":d=3", "color=c=0x00ff00:" + kSmall + ":d=3", "color=c=blue:" + kSmall + ":d=3"},
               with(h264, {"-filter_complex", "concat=n=3:v=1:a=0"}));
    // The name gets it through the import like a real video; the failure comes only when its
    // frames are extracted.
    write_text(v / "garbage.mp4", std::string(4096, 'g'));

    RunningApp app(home.dir.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    auto job = wait_for_job(client, post_json(client, "/api/media/import/folder", {{"folder", v.string()}})["data"]["job_id"]);
    // Eight playable videos and the damaged one. The import job ends before the indexing does,
    // hence the second wait, and the rows are read only after that.
    ASSERT_EQ(job["files_added"], 9);
    Database db(database_file(app.data_dir()));
    ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(600)));
    auto rows = rows_by_name(db);

    for (const char* name : {"plain_aac.mp4", "silent.mp4", "legacy.avi", "deep.mkv", "dolby.mkv", "late_start.mp4",
                             "static.mp4", "colours.mp4"}) {
        auto& row = rows[name];
        ASSERT_EQ(row["status"], "indexed") << name << ": " << row["error_message"].value_or("");
        // At rest the progress is -1, for videos that were converted and for those that never
        // needed it.
        EXPECT_EQ(row["transcode_progress"], "-1") << name;
        EXPECT_EQ(row["frames_indexed"], row["frames_total"]) << name;
        // The shortest clips last 3 seconds; the margin allows for small differences in how
        // containers state the length. A missing duration counts as 0 and fails the check.
        EXPECT_GT(std::stod(row["duration"].value_or("0")), 2.5) << name;
    }
    const fs::path proxies = app.data_dir() / "proxies";
    std::set<std::string> expected_proxies;
    for (const char* name : {"legacy.avi", "deep.mkv", "dolby.mkv"}) expected_proxies.insert(*rows[name]["id"] + ".mp4");
    auto proxy_names = names_in(proxies);
    // Equality works both ways: the three proxies exist, and there is neither one for the other
    // six files nor a temporary file left over.
    EXPECT_EQ(std::set<std::string>(proxy_names.begin(), proxy_names.end()), expected_proxies);
    for (const auto& proxy : expected_proxies) {
        EXPECT_EQ(ffprobe(proxies / proxy, "v:0", "stream=codec_name"), "h264") << proxy;
        EXPECT_EQ(ffprobe(proxies / proxy, "v:0", "stream=pix_fmt"), "yuv420p") << proxy;
    }
    EXPECT_EQ(ffprobe(proxies / (*rows["dolby.mkv"]["id"] + ".mp4"), "a:0", "stream=codec_name"), "aac");

    // Playback: the proxy when there is one, the user's file otherwise.
    auto served = client.Get(("/api/files/media/" + *rows["legacy.avi"]["id"]).c_str());
    ASSERT_EQ(served->status, 200);
    EXPECT_EQ(served->get_header_value("Content-Type"), "video/mp4");
    std::ifstream proxy_in(proxies / (*rows["legacy.avi"]["id"] + ".mp4"), std::ios::binary);
    EXPECT_EQ(served->body, std::string((std::istreambuf_iterator<char>(proxy_in)), {}));
    // This video has no proxy, so the range is answered from the user's file. Both ends of a range
    // count, so 0-99 is 100 bytes.
    auto plain = client.Get(("/api/files/media/" + *rows["silent.mp4"]["id"]).c_str(), {{"Range", "bytes=0-99"}});
    EXPECT_EQ(plain->status, 206);
    EXPECT_EQ(plain->body.size(), 100u);

    // Frames: one per second, black seconds dropped but counted, a static scene kept once.
    const fs::path frames = app.data_dir() / "frames";
    auto late = names_in(frames / *rows["late_start.mp4"]["id"]);
    ASSERT_FALSE(late.empty());
    // Seconds in the names are padded to six digits, so sorting by name is sorting by time and the
    // front is the earliest frame kept.
    EXPECT_EQ(late.front(), "late_start_t000003.jpg");
    EXPECT_EQ(names_in(frames / *rows["static.mp4"]["id"]), (std::vector<std::string>{"static_t000000.jpg"}));
    EXPECT_EQ(names_in(frames / *rows["colours.mp4"]["id"]),
              (std::vector<std::string>{"colours_t000000.jpg", "colours_t000003.jpg", "colours_t000006.jpg"}));
    const std::string colours_id = *rows["colours.mp4"]["id"];
    // A vector's id is the media id times 10000000 plus the frame's position from 1. Appending
    // seven digits as text does the same sum: media 7 has 70000001 to 70000003.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings WHERE media_file_id = " + colours_id +
                       " AND id BETWEEN " + colours_id + "0000001 AND " + colours_id + "0000003"),
              3);

    // A damaged file fails extraction with ffmpeg's own words.
    EXPECT_EQ(rows["garbage.mp4"]["status"], "error");
    EXPECT_EQ(rows["garbage.mp4"]["error_code"], "EXTRACT_FAILED");
    const std::string detail = rows["garbage.mp4"]["error_message"].value_or("");
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(detail.rfind("Frame extraction failed: ", 0), 0u) << detail;
    // The limit of 500 applies to ffmpeg's part alone; the prefix comes on top of it.
    EXPECT_LE(detail.size(), std::string("Frame extraction failed: ").size() + 500);
    // The first line that says what is wrong: for this file the container's missing index.
    EXPECT_TRUE(detail.find("Invalid data") != std::string::npos || detail.find("moov atom not found") != std::string::npos)
        << detail;
    EXPECT_EQ(detail.find('\n'), std::string::npos) << detail;

    // Search: a colour finds its own second of the colour video, as a moment.
    for (const auto& [word, second] : std::vector<std::pair<std::string, double>>{{"red", 0}, {"green", 3}, {"blue", 6}}) {
        // The colour video kept only seconds 0, 3 and 6, one per colour, so each word has exactly
        // one right moment.
        auto answer = json_of(client.Get(("/api/search?media_type=video&q=" + word).c_str()))["data"];
        ASSERT_FALSE(answer["results"].empty()) << word;
        auto best = answer["results"][0];
        EXPECT_EQ(best["original_filename"], "colours.mp4") << word;
        EXPECT_EQ(best["timestamp_sec"], second) << word;
        EXPECT_EQ(best["file_type"], "video");
        std::map<std::int64_t, int> per_video;
        for (auto& r : answer["results"]) {
            EXPECT_FALSE(r["timestamp_sec"].is_null());
            ++per_video[r["media_id"].get<std::int64_t>()];
        }
        // One video may give several moments, but no more than three, so that it cannot fill the
        // answer by itself.
        for (auto& [id, n] : per_video) EXPECT_LE(n, 3) << "video " << id;
    }
    auto both = json_of(client.Get("/api/search?q=green"))["data"]["results"];
    EXPECT_EQ(both[0]["original_filename"], "colours.mp4");
    auto moment = json_of(client.Get("/api/search?media_type=video&q=green"))["data"]["results"][0];
    // The frame's path travels inside a query parameter, so its slashes and any special characters
    // must be encoded first.
    auto frame = client.Get(("/api/files/media-frame?path=" +
                             httplib::detail::encode_query_param(moment["frame_path"].get<std::string>()))
                                .c_str());
    EXPECT_EQ(frame->status, 200);
    EXPECT_EQ(frame->get_header_value("Content-Type"), "image/jpeg");
}

// Without the difference test every frame within the brightness bounds is kept; a second run
// reuses proxy and frames; a temporary proxy left behind is overwritten.
TEST(VideoRoad, SceneSwitchesAndReuseAcrossRuns) {
    SKIP_WITHOUT_MODELS();
    Home home;
    TempDir library;
    const fs::path v = library.path() / "clips";
    make_video(v / "static.mp4", {"color=c=0x3366aa:" + kSmall + ":d=5"},
               {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    make_video(v / "legacy.avi", {"testsrc=" + kSmall + ":d=4"}, {"-c:v", "mpeg4"});
    const fs::path db_file = database_file(home.dir.path() / ".larkmoor");
    std::string static_id, legacy_id;
    {
        RunningApp app(home.dir.path(), {{"USE_SCENE_DETECTION", "no"}});
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        wait_for_job(client, post_json(client, "/api/media/import/folder", {{"folder", v.string()}})["data"]["job_id"]);
        Database db(db_file);
        ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(300)));
        auto rows = rows_by_name(db);
        static_id = *rows["static.mp4"]["id"];
        legacy_id = *rows["legacy.avi"]["id"];
        // Five seconds give five frames here, where the same kind of clip keeps a single one with
        // the difference test on.
        EXPECT_EQ(rows["static.mp4"]["frames_total"], "5");
        EXPECT_EQ(names_in(app.data_dir() / "frames" / static_id).size(), 5u);
        EXPECT_EQ(app.stop(), 0);
    }
    const fs::path data = home.dir.path() / ".larkmoor";
    const fs::path proxy = data / "proxies" / (legacy_id + ".mp4");
    // Read after the first run has stopped; an equal time after the second run shows that the
    // proxy was not written again.
    const auto proxy_time = fs::last_write_time(proxy);
    {
        Database db(db_file);
        // Sends both videos through the worker again at the next start, while their proxies and
        // frames stay on disk.
        db.execute("UPDATE media_files SET status = 'pending'");
    }
    {
        // The switch is not set this time, so extracting anew would keep one frame of the static
        // clip; five can only come from reuse.
        RunningApp app(home.dir.path());
        // Cuts off what the log already holds. Otherwise the extraction lines of the first run
        // would fail the check that none was logged.
        const std::size_t earlier = app.log_text().size();
        ASSERT_TRUE(app.wait_ready());
        Database db(db_file);
        ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(300)));
        const std::string log = app.log_text().substr(earlier);
        EXPECT_NE(log.find("media_id=" + legacy_id + ": reusing existing playback proxy"), std::string::npos);
        EXPECT_NE(log.find("media_id=" + static_id + ": found 5 existing frames, skipping re-extraction"),
                  std::string::npos);
        EXPECT_EQ(log.find("extracting frames from"), std::string::npos);
        EXPECT_EQ(fs::last_write_time(proxy), proxy_time);
        // Still five and not ten: the second run's vectors take the place of the first run's.
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings WHERE media_file_id = " + static_id), 5);
        EXPECT_EQ(app.stop(), 0);
    }
    // A build that died left its temporary proxy; the next build overwrites it.
    fs::remove(proxy);
    write_text(data / "proxies" / (legacy_id + ".mp4.transcoding.mp4"), "half a proxy");
    Database(db_file).execute("UPDATE media_files SET status = 'pending' WHERE id = " + legacy_id);
    {
        RunningApp app(home.dir.path());
        ASSERT_TRUE(app.wait_ready());
        Database db(db_file);
        ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(300)));
        EXPECT_EQ(rows_by_name(db)["legacy.avi"]["status"], "indexed");
        // Only the final name remains, so the temporary file did not outlive the build; the codec
        // check below shows that the stale text did not end up as the proxy.
        EXPECT_EQ(names_in(data / "proxies"), (std::vector<std::string>{legacy_id + ".mp4"}));
        EXPECT_EQ(ffprobe(proxy, "v:0", "stream=codec_name"), "h264");
    }
}

// Terminating the program during a conversion leaves no ffmpeg behind; the next start converts
// the video again and completes.
TEST(VideoRoad, TerminationDuringTranscodeLeavesNoChild) {
    SKIP_WITHOUT_MODELS();
    Home home;
    TempDir library;
    const fs::path v = library.path() / "long";
    // A minute of video in a codec that needs a proxy keeps the conversion going long enough to be
    // caught halfway.
    make_video(v / "lecture.avi", {"testsrc=s=640x480:d=60"}, {"-c:v", "mpeg4", "-q:v", "5"});
    const fs::path db_file = database_file(home.dir.path() / ".larkmoor");
    const std::string proxies = (home.dir.path() / ".larkmoor" / "proxies").string();
    {
        RunningApp app(home.dir.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        post_json(client, "/api/media/import/folder", {{"folder", v.string()}});
        Database db(db_file);
        ASSERT_TRUE(wait_for([&] {
            // Values from 1 to 99 mean a conversion under way, which leaves out the resting value
            // of -1 and one that has made no progress yet.
            return db.count("SELECT COUNT(*) FROM media_files WHERE transcode_progress BETWEEN 1 AND 99") > 0;
        }));
        // Proves that there is a child to end; without it, the count of 0 after the stop would say
        // nothing.
        ASSERT_EQ(processes_mentioning(proxies), 1);
        EXPECT_EQ(app.stop(), 0);
        EXPECT_TRUE(wait_for([&] { return processes_mentioning(proxies) == 0; }, std::chrono::seconds(30)));
    }
    // Nothing is imported again: the row left by the interrupted run is enough for this start to
    // take the video up.
    RunningApp app(home.dir.path());
    ASSERT_TRUE(app.wait_ready());
    Database db(db_file);
    ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(600)));
    auto rows = rows_by_name(db);
    EXPECT_EQ(rows["lecture.avi"]["status"], "indexed") << rows["lecture.avi"]["error_message"].value_or("");
    EXPECT_EQ(rows["lecture.avi"]["transcode_progress"], "-1");
    EXPECT_TRUE(fs::exists(fs::path(proxies) / (*rows["lecture.avi"]["id"] + ".mp4")));
}
