// How many frames a video keeps follows the choice on the settings page, from the next extraction
// on; asking to re-index the videos extracts their frames anew while search keeps finding them.
#include "blackbox/video_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

using Home = HomeWithModels;

// Twelve seconds whose grey brightens by the same small step every second: consecutive seconds
// differ by a mean squared difference of about 165, two seconds apart by about 650 and three by
// about 1450. So a threshold of 250 or the default 500 keeps every second one (6 frames), 1000
// every third (4) and 0 all of them (12).
void make_gradient(const fs::path& out) {
    make_video(out, {"color=c=gray:s=64x48:d=12"},
               {"-vf", "format=yuv444p,geq=lum='50+11*T':cb=128:cr=128,format=yuv420p", "-c:v", "mpeg4", "-q:v", "2"});
}

std::size_t kept_frames(const fs::path& dir) {
    std::size_t n = 0;
    if (!fs::exists(dir)) return n;
    for (auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".jpg";
    return n;
}

void put_setting(httplib::Client& client, const std::string& value) {
    auto answer = client.Put("/api/settings/scene_change_threshold", Json{{"value", value}}.dump(), "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
}

// The vectors of the media agree with its frames directory: ids 1..n in time order, each naming a
// kept frame that is there, and no second twice.
void expect_vectors_match_frames(Database& db, const fs::path& frames, const std::string& id, std::size_t n) {
    EXPECT_EQ(kept_frames(frames), n);
    const auto vectors = db.rows("SELECT id, timestamp_sec, frame_path FROM frame_embeddings WHERE media_file_id = " +
                                 id + " ORDER BY id");
    ASSERT_EQ(vectors.size(), n);
    std::set<std::string> seconds;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const auto& v = vectors[i];
        EXPECT_EQ(*v.at("id"), std::to_string(std::stoll(id) * 10000000 + static_cast<long long>(i) + 1));
        EXPECT_TRUE(fs::exists(*v.at("frame_path"))) << *v.at("frame_path");
        seconds.insert(*v.at("timestamp_sec"));
    }
    EXPECT_EQ(seconds.size(), n);
}

// A home with the test models and a library folder holding one gradient video.
struct GradientLibrary {
    Home home;
    TempDir library;
    fs::path folder = library.path() / "clips";
    fs::path data = home.dir.path() / ".larkmoor";
    GradientLibrary() { make_gradient(folder / "gradient.avi"); }
    void import(httplib::Client& client) const {
        wait_for_job(client, post_json(client, "/api/media/import/folder", {{"folder", folder.string()}})["data"]["job_id"]);
    }
};

bool search_finds(httplib::Client& client, const std::string& id) {
    auto answer = json_of(client.Get("/api/search?media_type=video&q=grey"))["data"]["results"];
    for (auto& r : answer) {
        if (std::to_string(r["media_id"].get<std::int64_t>()) == id) return true;
    }
    return false;
}

}  // namespace

TEST(VideoReindex, FramesFollowTheSettingAndReindexReplacesThem) {
    SKIP_WITHOUT_MODELS();
    const GradientLibrary lib;
    const fs::path& data = lib.data;
    const fs::path db_file = database_file(data);
    std::string id;
    fs::file_time_type proxy_time;
    {
        RunningApp app(lib.home.dir.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        put_setting(client, "1000");  // "Fewer"
        lib.import(client);
        Database db(db_file);
        ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(300)));
        id = *rows_by_name(db)["gradient.avi"]["id"];
        expect_vectors_match_frames(db, data / "frames" / id, id, 4);
        ASSERT_TRUE(search_finds(client, id));
        const fs::path proxy = data / "proxies" / (id + ".mp4");
        ASSERT_TRUE(fs::exists(proxy));
        proxy_time = fs::last_write_time(proxy);

        // "More": the indexed video is queued again and keeps being found until its new vectors
        // replace the old ones.
        put_setting(client, "250");
        auto answer = post_json(client, "/api/media/reindex-videos", Json::object());
        EXPECT_EQ(answer["data"]["queued"], 1) << answer.dump();
        bool found_throughout = true;
        ASSERT_TRUE(wait_for(
            [&] {
                found_throughout = found_throughout && search_finds(client, id);
                return all_settled(db);
            },
            std::chrono::seconds(300)));
        EXPECT_TRUE(found_throughout);
        EXPECT_EQ(rows_by_name(db)["gradient.avi"]["status"], "indexed");
        expect_vectors_match_frames(db, data / "frames" / id, id, 6);
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files"), 1);
        EXPECT_EQ(fs::last_write_time(proxy), proxy_time) << "the playback proxy does not depend on the choice";
        EXPECT_NE(app.log_text().find("media_id=" + id + ": its frames were kept under an earlier choice"),
                  std::string::npos);

        EXPECT_EQ(app.stop(), 0);
    }
    // Ended right after the wish to index again was written: the next start finishes the work
    // with the choice stored by then.
    {
        Database db(db_file);
        db.execute("UPDATE settings SET value = '1000' WHERE key = 'scene_change_threshold'");
        db.execute("UPDATE media_files SET reindex_wanted = 1");
    }
    {
        RunningApp app(lib.home.dir.path());
        ASSERT_TRUE(app.wait_ready());
        Database db(db_file);
        ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(300)));
        expect_vectors_match_frames(db, data / "frames" / id, id, 4);

        // A value that is not a positive number counts as unset: the default keeps every second.
        auto client = app.client();
        put_setting(client, "lots");
        EXPECT_EQ(post_json(client, "/api/media/reindex-videos", Json::object())["data"]["queued"], 1);
        ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(300)));
        expect_vectors_match_frames(db, data / "frames" / id, id, 6);
        EXPECT_EQ(app.stop(), 0);
    }
    // The environment wins over the stored choice.
    {
        RunningApp app(lib.home.dir.path(), {{"SCENE_CHANGE_THRESHOLD", "0"}});
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        EXPECT_EQ(post_json(client, "/api/media/reindex-videos", Json::object())["data"]["queued"], 1);
        Database db(db_file);
        ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(300)));
        expect_vectors_match_frames(db, data / "frames" / id, id, 12);
        EXPECT_EQ(fs::last_write_time(data / "proxies" / (id + ".mp4")), proxy_time);
        EXPECT_EQ(app.stop(), 0);
    }
}

// Asked while the video is being indexed under the former choice: that run finishes undisturbed,
// and the video is indexed once more with frames extracted anew.
TEST(VideoReindex, VideoBeingIndexedIsIndexedOnceMore) {
    SKIP_WITHOUT_MODELS();
    const GradientLibrary lib;
    const fs::path& data = lib.data;
    RunningApp app(lib.home.dir.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    put_setting(client, "1000");
    Database db(database_file(data));
    // Each vector stored costs the worker a while, so that the request below meets the run.
    db.slow_down_writes("slow_vectors", "INSERT ON frame_embeddings", "1", 1000000);
    lib.import(client);
    std::string id;
    ASSERT_TRUE(wait_for([&] {
        auto rows = rows_by_name(db);
        if (rows["gradient.avi"]["status"] != "indexing") return false;
        id = *rows["gradient.avi"]["id"];
        return kept_frames(data / "frames" / id) > 0;
    }));
    put_setting(client, "250");
    EXPECT_EQ(post_json(client, "/api/media/reindex-videos", Json::object())["data"]["queued"], 1);
    db.drop_trigger("slow_vectors");
    ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(300)));

    EXPECT_EQ(rows_by_name(db)["gradient.avi"]["status"], "indexed");
    expect_vectors_match_frames(db, data / "frames" / id, id, 6);
    const std::string log = app.log_text();
    const auto asked = log.find("Re-indexing videos with the current frame choice");
    const auto first_done = log.find("Indexed video media_id=" + id + " with 4 frames");
    ASSERT_NE(asked, std::string::npos);
    ASSERT_NE(first_done, std::string::npos) << "the run under way finishes with its own frames";
    EXPECT_LT(asked, first_done) << "asked while the video was being indexed";
    EXPECT_LT(first_done, log.find("media_id=" + id + ": its frames were kept under an earlier choice"));
    EXPECT_NE(log.find("Indexed video media_id=" + id + " with 6 frames"), std::string::npos);
    EXPECT_EQ(log.find("media_id=" + id + " failed"), std::string::npos);
    EXPECT_EQ(app.stop(), 0);
}
