// The playback copy after indexing, through the built program: a video whose copy fails is still
// indexed and found, and says why it plays from the original; a retry builds the copy; a database
// from before, where such a video had failed, gets it indexed at its first start; a copy that met a
// full disk is built once space is back.
#include "blackbox/api_test_support.h"
#include "blackbox/video_support.h"
#include "support/running_app.h"
#include "support/small_filesystem.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

using Home = HomeWithModels;

// Imports the one file `clip` and waits until it and its copy are settled.
void import_and_settle(httplib::Client& client, Database& db, const fs::path& clip) {
    ASSERT_TRUE(post_json(client, "/api/media/import/files", {{"paths", {clip.string()}}})["success"]);
    ASSERT_TRUE(wait_for([&] { return db.count("SELECT COUNT(*) FROM media_files") == 1 && all_settled(db); },
                         std::chrono::seconds(180)));
}

// The copy fails the way ffmpeg fails when the MP4 cannot hold a stream: its banner and stream
// listing, the cause, its summaries. Every other run is the real ffmpeg's.
fs::path ffmpeg_refusing_copies(const fs::path& dir) {
    const fs::path bin = dir / "refusing-bin";
    write_script(bin / "ffmpeg",
                 "case \" $* \" in\n"
                 "  *' +faststart '*)\n"
                 "    echo 'ffmpeg version 5.1 Copyright (c) 2000-2022 the FFmpeg developers' >&2\n"
                 "    echo '  configuration: --enable-gpl --enable-libx264 d_threads=0 nr=0' >&2\n"
                 "    echo \"Input #0, avi, from 'x.avi':\" >&2\n"
                 "    echo '  Stream #0:1: Audio: pcm_s16le, 44100 Hz, mono, s16, 705 kb/s' >&2\n"
                 "    echo '[mp4 @ 0x55fb27a7f100] Could not find tag for codec pcm_s16le in stream #1, codec not "
                 "currently supported in container' >&2\n"
                 "    echo 'Conversion failed!' >&2\n"
                 "    exit 1 ;;\n"
                 "esac\n"
                 "exec " + sh_quote(real_ffmpeg()) + " \"$@\"\n");
    return bin;
}

Json media_record(httplib::Client& client, const std::string& id) {
    return json_of(client.Get(("/api/media/" + id).c_str()))["data"];
}

bool found_by_search(httplib::Client& client, const std::string& id) {
    const Json answer = json_of(client.Get("/api/search?media_type=video&q=colour%20bars"));
    for (const auto& r : answer["data"]["results"]) {
        if (std::to_string(r["media_id"].get<std::int64_t>()) == id) return true;
    }
    return false;
}

}  // namespace

TEST(PlaybackCopy, AVideoWhoseCopyFailsIsFoundAndSaysWhy) {
    SKIP_WITHOUT_MODELS();
    Home home;
    TempDir library;
    const fs::path clip = library.path() / "camera.avi";  // the web view cannot play it
    make_video(clip, {"testsrc=s=128x96:d=3"}, {"-c:v", "mpeg4"});
    std::string id;
    {
        RunningApp app(home.dir.path(), {{"PATH", path_with(ffmpeg_refusing_copies(library.path()))}});
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        Database db(database_file(app.data_dir()));
        ASSERT_NO_FATAL_FAILURE(import_and_settle(client, db, clip));
        id = *rows_by_name(db)["camera.avi"]["id"];

        const Json media = media_record(client, id);
        EXPECT_EQ(media["status"], "indexed");
        EXPECT_TRUE(media["error_code"].is_null());
        EXPECT_EQ(media["playback_status"], "failed");
        EXPECT_EQ(media["playback_error_code"], "TRANSCODE_FAILED");
        EXPECT_EQ(media["playback_error_message"],
                  "Could not prepare video for playback: ffmpeg failed (code 1): mp4: Could not find tag for codec "
                  "pcm_s16le in stream #1, codec not currently supported in container");
        EXPECT_EQ(media["transcode_progress"], -1);
        EXPECT_GT(media["frames_indexed"].get<int>(), 0);
        EXPECT_TRUE(wait_for([&] { return found_by_search(client, id); }, std::chrono::seconds(60)));
        // The list says the same as the record.
        bool listed = false;
        const Json list = json_of(client.Get("/api/media?file_type=video"));
        for (const auto& m : list["data"]["list"]) {
            if (std::to_string(m["id"].get<std::int64_t>()) == id) {
                listed = true;
                EXPECT_EQ(m["playback_status"], "failed");
                EXPECT_EQ(m["playback_error_code"], "TRANSCODE_FAILED");
            }
        }
        EXPECT_TRUE(listed);
        // What plays is the original; no partial copy is left.
        auto served = client.Get(("/api/files/media/" + id).c_str(), {{"Range", "bytes=0-3"}});
        ASSERT_TRUE(served);
        EXPECT_EQ(served->body, "RIFF");
        EXPECT_FALSE(fs::exists(app.data_dir() / "proxies" / (id + ".mp4.transcoding.mp4")));
    }
    // With an ffmpeg that can, a retry of the media builds the copy.
    RunningApp app(home.dir.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    ASSERT_TRUE(client.Post(("/api/media/" + id + "/retry").c_str())->status == 200);
    Database db(database_file(app.data_dir()));
    ASSERT_TRUE(wait_for([&] { return media_record(client, id)["playback_status"] == "copy"; }, std::chrono::seconds(180)));
    const Json media = media_record(client, id);
    EXPECT_EQ(media["status"], "indexed");
    EXPECT_TRUE(media["playback_error_code"].is_null());
    EXPECT_TRUE(media["playback_error_message"].is_null());
    auto served = client.Get(("/api/files/media/" + id).c_str());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->get_header_value("Content-Type"), "video/mp4");
}

// Before, a video whose copy could not be built was failed as a whole, with no frames: after the
// upgrade it is indexed at the first start, found, and its copy built after it.
TEST(PlaybackCopy, AnUpgradedDatabaseIndexesVideosThatFailedForTheirCopy) {
    SKIP_WITHOUT_MODELS();
    Home home;
    TempDir library;
    const fs::path clip = library.path() / "old.avi";
    make_video(clip, {"testsrc=s=128x96:d=3"}, {"-c:v", "mpeg4"});
    std::string id;
    fs::path data;
    {
        RunningApp app(home.dir.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        Database db(database_file(app.data_dir()));
        ASSERT_NO_FATAL_FAILURE(import_and_settle(client, db, clip));
        id = *rows_by_name(db)["old.avi"]["id"];
        data = app.data_dir();
    }
    {
        // What the version before left: the failure, no vectors, no frames, no copy, no state.
        Database db(database_file(data));
        db.execute("UPDATE media_files SET status = 'error', error_code = 'TRANSCODE_FAILED', error_message = "
                   "'Could not prepare video for playback: ffmpeg failed (code 1): ...', frames_total = 0, "
                   "frames_extracted = 0, frames_indexed = 0, playback_status = NULL");
        db.execute("DELETE FROM frame_embeddings");
        db.execute("DELETE FROM data_upgrades WHERE name = 'playback_states'");
    }
    fs::remove_all(data / "frames");
    fs::remove_all(data / "proxies");

    RunningApp app(home.dir.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));
    ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(180)));
    const Json media = media_record(client, id);
    EXPECT_EQ(media["status"], "indexed");
    EXPECT_TRUE(media["error_code"].is_null());
    EXPECT_EQ(media["playback_status"], "copy");
    EXPECT_TRUE(wait_for([&] { return found_by_search(client, id); }, std::chrono::seconds(60)));
    EXPECT_TRUE(fs::is_regular_file(data / "proxies" / (id + ".mp4")));
}

// A disk that runs full while a copy is built fails only the copy, as DISK_FULL; once space is
// back the copy is built by itself, without a restart.
TEST(PlaybackCopy, ACopyThatMetAFullDiskIsBuiltOnceSpaceIsBack) {
    SKIP_WITHOUT_MODELS();
    TempDir home;
    SmallFilesystem small(home.path(), "16m");
    if (!small.mounted()) GTEST_SKIP() << small.why_not();
    install_test_models(home.path());
    TempDir elsewhere, library;
    const fs::path db_file = elsewhere.path() / "data.db";  // what fills up is where copies go
    const fs::path clip = library.path() / "camera.avi";
    make_video(clip, {"testsrc=s=128x96:d=4"}, {"-c:v", "mpeg4"});
    // The copy starts once the gate is there, so that the disk is full by then.
    const fs::path gate = library.path() / "gate";
    const fs::path bin = library.path() / "gated-bin";
    write_script(bin / "ffmpeg", "case \" $* \" in *' +faststart '*) while [ ! -e " + sh_quote(gate.string()) +
                                     " ]; do sleep 0.05; done ;; esac\nexec " + sh_quote(real_ffmpeg()) + " \"$@\"\n");

    RunningApp app(home.path(), {{"DATABASE_URL", "sqlite:///" + db_file.string()}, {"PATH", path_with(bin)}});
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    ASSERT_TRUE(post_json(client, "/api/media/import/files", {{"paths", {clip.string()}}})["success"]);
    Database db(db_file);
    const auto playback = [&] {
        const auto rows = db.rows("SELECT status, playback_status, playback_error_code FROM media_files");
        return rows.empty() ? std::string() : rows[0].at("status").value_or("") + "/" + rows[0].at("playback_status").value_or("") +
                                                  "/" + rows[0].at("playback_error_code").value_or("");
    };
    ASSERT_TRUE(wait_for([&] { return playback() == "indexed/building/"; }, std::chrono::seconds(120))) << playback();
    small.fill();
    write_text(gate, "");
    ASSERT_TRUE(wait_for([&] { return playback() == "indexed/failed/DISK_FULL"; }, std::chrono::seconds(120))) << playback();

    small.free_space();
    EXPECT_TRUE(wait_for([&] { return playback() == "indexed/copy/"; }, std::chrono::seconds(120))) << playback();
    const std::string id = *db.rows("SELECT id FROM media_files")[0].at("id");
    EXPECT_TRUE(fs::is_regular_file(app.data_dir() / "proxies" / (id + ".mp4")));
    app.stop();
}
