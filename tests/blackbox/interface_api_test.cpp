// What the user interface asks of the built program beyond the library itself: the state of the
// models for its banner, and a search that stays inside one media (marks on a video's timeline).
#include "blackbox/library_support.h"
#include "blackbox/video_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

// Starts the built program on throwaway home directories and talks to it over HTTP, comparing its
// JSON answers with exact expectations. The model test starts the program three times, each with a
// differently filled model cache, and reads the state through one shared helper. The search test
// imports a small media folder, waits until indexing has settled, and takes the ids from the
// program's own database to build restricted queries. Each program must report ready before its
// first request, and the cache contents must be in place before it starts.
Json models_of(httplib::Client& client) {
    return json_of(client.Get("/api/media/queue-status"))["data"]["models"];
}

}  // namespace

// No model files, the generated test models, and a vision model that is not a model: the start-up
// loads what it finds, and the answer says which model is missing or failed and where to put it.
TEST(InterfaceApi, QueueStatusTellsTheStateOfEachModel) {
    SKIP_WITHOUT_MODELS();
    if (fs::exists(fs::path(LARKMOOR_SOURCE_DIR) / "fastembed_cache")) {
        GTEST_SKIP() << "a model cache in the source tree would be found by every program started here";
    }
    const std::string vision_slug = "models--Qdrant--clip-ViT-B-32-vision";
    const std::string text_slug = "models--Qdrant--clip-ViT-B-32-text";
    {
        TempDir home;
        // Declared after the home directory, so it is destroyed first: the program object is gone
        // before its directory is.
        RunningApp app(home.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        const fs::path cache = home.path() / ".larkmoor" / "fastembed_cache";
        // The whole object is compared, so an extra or lost member fails as well. Each message
        // must name the snapshots directory under that model's own folder.
        EXPECT_EQ(models_of(client),
                  Json({{"vision", {{"state", "missing"}, {"message", "Not found: " + (cache / vision_slug / "snapshots").string()}}},
                        {"text", {{"state", "missing"}, {"message", "Not found: " + (cache / text_slug / "snapshots").string()}}},
                        {"cache_dir", cache.string()}}));
        EXPECT_FALSE(fs::exists(cache)) << "asking must not create the cache";
    }
    {
        TempDir home;
        install_test_models(home.path());
        RunningApp app(home.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        auto models = models_of(client);
        EXPECT_EQ(models["vision"], Json({{"state", "ready"}, {"message", nullptr}}));
        EXPECT_EQ(models["text"], Json({{"state", "ready"}, {"message", nullptr}}));
    }
    {
        TempDir home;
        const fs::path cache = home.path() / ".larkmoor" / "fastembed_cache";
        // The file sits where a model is looked for, so the vision model is found and then fails
        // to load. That gives "failed", where an absent file would give "missing".
        write_text(cache / vision_slug / "snapshots" / "s1" / "model.onnx", "not a model");
        fs::create_directories(cache);
        // Only the text model is linked in from the test data. Linking the whole cache would bring
        // a working vision model along.
        fs::create_directory_symlink(fs::path(LARKMOOR_TEST_DATA_DIR) / "fastembed_cache" / text_slug, cache / text_slug);
        RunningApp app(home.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        auto models = models_of(client);
        EXPECT_EQ(models["vision"]["state"], "failed");
        EXPECT_TRUE(models["vision"]["message"].is_string() && !models["vision"]["message"].get<std::string>().empty());
        // The start-up gave up on the text model after the vision model failed; it loads on first use.
        EXPECT_EQ(models["text"], Json({{"state", "available"}, {"message", nullptr}}));
        // This query is the first use of the text model. The "available" check has to come before
        // it and the "ready" check after it.
        EXPECT_EQ(json_of(client.Get("/api/search?q=red"))["success"], true);
        EXPECT_EQ(models_of(client)["text"]["state"], "ready");
    }
}

// A video of eight distinct seconds among other media: restricted to it, a search returns all its
// moments, best first; unrestricted, it is capped at three.
TEST(InterfaceApi, SearchWithinOneMediaReturnsItsMomentsOnly) {
    SKIP_WITHOUT_MODELS();
    TempDir home, library;
    install_test_models(home.path());
    const fs::path folder = library.path() / "media";
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    make_video(folder / "walk.mp4", {"testsrc=s=128x96:d=8"}, h264);
    make_video(folder / "colours.mp4", {"color=c=red:s=128x96:d=2", "color=c=blue:s=128x96:d=2"},
               {"-filter_complex", "concat=n=2:v=1:a=0", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    write_jpeg(folder / "red.jpg", 48, 48, {255, 0, 0});

    // With scene detection off, the test counts on one moment per second: the eight seconds of
    // walk.mp4 give the timestamps 0 to 7.
    RunningApp app(home.path(), {{"USE_SCENE_DETECTION", "false"}});
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    auto job = wait_for_job(client, post_json(client, "/api/media/import/folder", {{"folder", folder.string()}})["data"]["job_id"]);
    ASSERT_EQ(job["files_added"], 3);
    Database db(database_file(app.data_dir()));
    // The import job reports files added, not files indexed, so the rows need a wait of their own.
    ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(300)));
    auto rows = rows_by_name(db);
    // A settled row may still have failed; this stops the test with the row's own error message
    // before any search depends on it.
    for (auto& [name, row] : rows) ASSERT_EQ(row["status"], "indexed") << name << ": " << row["error_message"].value_or("");
    const std::int64_t walk = std::stoll(*rows["walk.mp4"]["id"]);
    const std::int64_t image = std::stoll(*rows["red.jpg"]["id"]);
    ASSERT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings WHERE media_file_id = " + std::to_string(walk)), 8);

    auto search = [&](const std::string& query) { return json_of(client.Get(("/api/search?" + query).c_str())); };
    const Json inside = search("q=red&media_id=" + std::to_string(walk))["data"];
    ASSERT_EQ(inside["total"], 8);
    std::set<double> seconds;
    // Starts above the first score expected, so the first comparison passes. After that no score
    // may exceed the one before it, while equal scores are allowed.
    double previous = 2.0;
    for (const auto& r : inside["results"]) {
        EXPECT_EQ(r["media_id"], walk);
        EXPECT_EQ(r["file_type"], "video");
        seconds.insert(r["timestamp_sec"].get<double>());
        EXPECT_LE(r["score"].get<double>(), previous);
        previous = r["score"].get<double>();
    }
    EXPECT_EQ(seconds, (std::set<double>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(inside["query"], "red");
    std::vector<std::string> keys;
    for (auto& [key, value] : inside["results"][0].items()) keys.push_back(key);
    const Json everywhere = search("q=red");
    ASSERT_FALSE(everywhere["data"]["results"].empty()) << everywhere.dump();
    std::vector<std::string> expected_keys;
    for (auto& [key, value] : everywhere["data"]["results"][0].items()) expected_keys.push_back(key);
    EXPECT_EQ(keys, expected_keys) << "the same result shape as an unrestricted search";

    int walk_moments = 0;
    // Each comparison adds 0 or 1. The video has eight indexed moments, so a count of 3 shows the
    // cap at work and not a lack of material.
    for (const auto& r : everywhere["data"]["results"]) walk_moments += r["media_id"] == walk;
    EXPECT_EQ(walk_moments, 3);

    // A picture has no timeline, so the restriction leaves a single result with a null timestamp.
    const Json picture = search("q=red&media_id=" + std::to_string(image))["data"]["results"];
    ASSERT_EQ(picture.size(), 1u);
    EXPECT_EQ(picture[0]["media_id"], image);
    EXPECT_TRUE(picture[0]["timestamp_sec"].is_null());

    struct Case {
        std::string query;
        int status;
        Json total;  // for a success
        std::string message;
    };
    // A filter that contradicts the media, or an id no row has, is a success with nothing found.
    // An empty media_id is refused like a non-number, not treated as absent, and a q holding only
    // a space counts as missing.
    for (const auto& c : std::vector<Case>{
             {"q=red&media_id=" + std::to_string(walk) + "&media_type=image", 200, 0, "ok"},
             {"q=red&media_id=" + std::to_string(walk) + "&media_type=video", 200, 8, "ok"},
             {"q=red&media_id=987654", 200, 0, "ok"},
             {"q=red&media_id=abc", 400, nullptr, "Parameter 'media_id' must be a whole number"},
             {"q=red&media_id=", 400, nullptr, "Parameter 'media_id' must be a whole number"},
             {"q=%20&media_id=1", 400, nullptr, "Query parameter 'q' is required"},
         }) {
        auto r = client.Get(("/api/search?" + c.query).c_str());
        ASSERT_TRUE(r) << c.query;
        EXPECT_EQ(r->status, c.status) << c.query;
        const Json answer = Json::parse(r->body);
        EXPECT_EQ(answer["message"], c.message) << c.query;
        if (c.status == 200) {
            EXPECT_EQ(answer["data"]["total"], c.total) << c.query;
        }
    }

    // An example picture can be searched for inside one video too.
    std::ifstream in(folder / "red.jpg", std::ios::binary);
    const std::string red((std::istreambuf_iterator<char>(in)), {});
    httplib::MultipartFormDataItems items = {{"file", red, "red.jpg", "image/jpeg"}};
    // The picture travels in the multipart body, while the restriction stays in the URL as for a
    // text search. All eight moments are expected although the picture is plain red: within one
    // media, likeness orders the moments but drops none.
    const Json by_image = json_of(client.Post(("/api/search/by-image?media_id=" + std::to_string(walk)).c_str(), items));
    ASSERT_EQ(by_image["data"]["total"], 8) << by_image.dump();
    for (const auto& r : by_image["data"]["results"]) EXPECT_EQ(r["media_id"], walk);
}
