// The program killed with SIGKILL at random moments while it imports a library and indexes it,
// started again, and killed again: in the end every file is indexed exactly once, no row or
// vector is missing or doubled, nothing derived is left over, and the database is sound.
// The seed is printed; LARKMOOR_CRASH_SEED repeats a run.
#include "blackbox/video_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <set>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

constexpr int kRounds = 20;
constexpr int kPictures = 200;
constexpr int kVideos = 12;         // every third one needs a playback proxy
constexpr int kFramesPerVideo = 3;  // three scenes of one second

unsigned crash_seed() {
    if (const char* fixed = std::getenv("LARKMOOR_CRASH_SEED")) return static_cast<unsigned>(std::stoul(fixed));
    return std::random_device{}();
}

// Whether an import of `folder` has run to its end.
bool import_completed(httplib::Client& client, const fs::path& folder) {
    const auto jobs = json_of(client.Get("/api/media/import?page_size=100"))["data"]["list"];
    for (const auto& job : jobs) {
        if (job["folder_path"] == folder.string() && job["status"] == "completed") return true;
    }
    return false;
}

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    if (!fs::is_directory(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
    return out;
}

}  // namespace

TEST(CrashSafety, KilledAtRandomMomentsTheLibraryEndsIndexedExactlyOnce) {
    SKIP_WITHOUT_MODELS();
    const unsigned seed = crash_seed();
    std::cout << "[ crash seed ] " << seed << " (set LARKMOOR_CRASH_SEED=" << seed << " to repeat)" << std::endl;
    RecordProperty("crash_seed", std::to_string(seed));
    std::mt19937 rng(seed);

    TempDir home, library;
    install_test_models(home.path());
    const fs::path root = library.path() / "library";
    const fs::path bases = library.path() / "bases";
    const Colour colours[] = {{220, 40, 40}, {40, 200, 60}, {40, 60, 220}, {230, 210, 40},
                              {160, 60, 200}, {30, 190, 190}, {120, 120, 120}, {240, 140, 40}};
    for (int c = 0; c < 8; ++c) write_jpeg(bases / ("p" + std::to_string(c) + ".jpg"), 48, 36, colours[c], 20);
    const std::string scenes = "color=c=red:s=64x48:d=1";
    make_video(bases / "v.mp4", {scenes, "color=c=0x00ff00:s=64x48:d=1", "color=c=blue:s=64x48:d=1"},
               {"-filter_complex", "concat=n=3:v=1:a=0", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    make_video(bases / "v.avi", {scenes, "color=c=0x00ff00:s=64x48:d=1", "color=c=blue:s=64x48:d=1"},
               {"-filter_complex", "concat=n=3:v=1:a=0", "-c:v", "mpeg4", "-q:v", "2"});
    for (int i = 0; i < kPictures; ++i) {
        const fs::path dir = root / ("album" + std::to_string(i % 6));
        fs::create_directories(dir);
        fs::create_hard_link(bases / ("p" + std::to_string(i % 8) + ".jpg"), dir / ("shot" + std::to_string(i) + ".jpg"));
    }
    fs::create_directories(root / "clips");
    for (int i = 0; i < kVideos; ++i) {
        const std::string ext = i % 3 == 0 ? ".avi" : ".mp4";
        fs::create_hard_link(bases / ("v" + ext), root / "clips" / ("clip" + std::to_string(i) + ext));
    }

    std::uniform_int_distribution<int> after_ready_ms(0, 1500);
    std::uniform_int_distribution<int> during_start_ms(0, 400);
    std::bernoulli_distribution kill_during_start(0.25);
    for (int round = 0; round < kRounds; ++round) {
        RunningApp app(home.path());
        if (kill_during_start(rng)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(during_start_ms(rng)));
        } else {
            ASSERT_TRUE(app.wait_ready()) << "round " << round;
            auto client = app.client();
            // Until one import has completed the folder is imported again; a cut-off one failed at start-up.
            if (!import_completed(client, root)) client.Post("/api/media/import/folder", Json({{"folder", root.string()}}).dump(), "application/json");
            std::this_thread::sleep_for(std::chrono::milliseconds(after_ready_ms(rng)));
        }
        app.child().kill();
        app.child().wait();
    }

    const fs::path data = home.path() / ".larkmoor";
    {
        RunningApp app(home.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        if (!import_completed(client, root)) {
            auto job = wait_for_job(client, post_json(client, "/api/media/import/folder", {{"folder", root.string()}})["data"]["job_id"]);
            ASSERT_EQ(job["status"], "completed");
        }
        Database db(database_file(data));
        ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(600)));
        // A media cut short by two of the kills counts as one that ended the program twice and
        // waits for the user: retried as a user would, it too must end indexed exactly once.
        const auto crashed = db.rows("SELECT id FROM media_files WHERE error_code = 'INDEXING_CRASHED'");
        for (const auto& row : crashed) {
            auto answer = client.Post(("/api/media/" + *row.at("id") + "/retry").c_str());
            ASSERT_TRUE(answer && answer->status == 200) << "media_id=" << *row.at("id");
        }
        if (!crashed.empty()) {
            std::cout << "[ retried ] " << crashed.size() << " media cut short twice" << std::endl;
            ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(600)));
        }
        EXPECT_EQ(app.stop(), 0);
        EXPECT_EQ(processes_mentioning(data.string()), 0);
    }

    // Only now, with the program gone, is the database opened for the verdict.
    Database db(database_file(data));
    EXPECT_EQ(db.rows("PRAGMA integrity_check")[0].begin()->second, "ok");
    const auto media = db.rows("SELECT id, file_type, status, error_message FROM media_files");
    EXPECT_EQ(media.size(), static_cast<std::size_t>(kPictures + kVideos));
    EXPECT_EQ(db.count("SELECT COUNT(DISTINCT file_path) FROM media_files"), kPictures + kVideos);
    std::set<std::string> video_ids, avi_proxies;
    for (const auto& row : db.rows("SELECT id FROM media_files WHERE file_type = 'video'")) video_ids.insert(*row.at("id"));
    for (const auto& row : db.rows("SELECT id FROM media_files WHERE filename LIKE '%.avi'")) avi_proxies.insert(*row.at("id") + ".mp4");
    for (const auto& row : media) {
        const std::string id = *row.at("id");
        EXPECT_EQ(row.at("status"), "indexed") << "media_id=" << id << ": " << row.at("error_message").value_or("");
        const auto vectors = db.rows("SELECT COUNT(*) AS n, MIN(id) AS first, MAX(id) AS last FROM frame_embeddings "
                                     "WHERE media_file_id = " + id);
        const std::int64_t base = std::stoll(id) * 10000000;
        if (row.at("file_type") == "image") {
            EXPECT_EQ(vectors[0].at("n"), "1") << "media_id=" << id;
            EXPECT_EQ(vectors[0].at("first"), std::to_string(base)) << "media_id=" << id;
        } else {
            EXPECT_EQ(vectors[0].at("n"), std::to_string(kFramesPerVideo)) << "media_id=" << id;
            EXPECT_EQ(vectors[0].at("first"), std::to_string(base + 1)) << "media_id=" << id;
            EXPECT_EQ(vectors[0].at("last"), std::to_string(base + kFramesPerVideo)) << "media_id=" << id;
            EXPECT_EQ(names(data / "frames" / id).size(), static_cast<std::size_t>(kFramesPerVideo))
                << "media_id=" << id << " (a _raw left behind counts too)";
        }
    }
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings"), kPictures + kVideos * kFramesPerVideo);
    EXPECT_EQ(names(data / "frames"), video_ids);
    EXPECT_EQ(names(data / "proxies"), avi_proxies);
}
