// "More like this": a search whose query is the stored vector of a picture or of a video's moment,
// through the built program with the colour test models, and again with the models gone.
#include "blackbox/video_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

// Pictures and videos whose colours give a known order of likeness: two reds, an orange between
// red and yellow, a green and a blue; a video red (0-3 s), green (3-6 s) and blue (6-9 s), and
// one green all through; a file that fails.
fs::path make_library(const fs::path& root) {
    const fs::path dir = root / "colours";
    write_jpeg(dir / "red.jpg", 48, 32, {200, 40, 40});
    write_jpeg(dir / "red2.jpg", 48, 32, {230, 30, 30});
    write_jpeg(dir / "orange.jpg", 48, 32, {240, 150, 20});
    write_jpeg(dir / "green.jpg", 48, 32, {40, 200, 40});
    write_jpeg(dir / "blue.jpg", 48, 32, {40, 40, 200});
    write_text(dir / "broken.jpg", "not a picture");
    const std::string size = "s=128x96";
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    std::vector<std::string> concat = h264;
    concat.insert(concat.end(), {"-filter_complex", "concat=n=3:v=1:a=0"});
    make_video(dir / "colours.mp4",
               {"color=c=red:" + size + ":d=3", "color=c=0x00ff00:" + size + ":d=3", "color=c=blue:" + size + ":d=3"},
               concat);
    make_video(dir / "greenish.mp4", {"color=c=0x00ff00:" + size + ":d=2"}, h264);
    return dir;
}

Json similar(httplib::Client& client, const std::string& query) {
    auto answer = client.Get(("/api/search?" + query).c_str());
    EXPECT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << query << ": " << answer->body;
    return json_of(answer)["data"];
}

// The file name of the best result of a kind ("image" or "video"), with its second for a video.
std::string best_of(const Json& results, const std::string& kind) {
    for (const auto& r : results) {
        if (r["file_type"] != kind) continue;
        std::string name = r["original_filename"];
        if (kind == "video") name += "@" + std::to_string(static_cast<int>(r["timestamp_sec"].get<double>()));
        return name;
    }
    return "";
}

// What every answer holds: nearest first, without the media the query came from.
void expect_ranked_without(const Json& data, std::int64_t query_media) {
    double previous = 2.0;
    for (const auto& r : data["results"]) {
        EXPECT_NE(r["media_id"], query_media) << r.dump();
        EXPECT_LE(r["score"].get<double>(), previous) << r.dump();
        previous = r["score"];
    }
    EXPECT_EQ(data["total"], data["results"].size());
}

struct LikeCase {
    std::string name;
    std::string from;    // the query media's file name
    std::string extra;   // more query parameters
    double second;       // the stored frame the query took (-1: an image's vector)
    std::string best_image, best_video;
};

void check_cases(httplib::Client& client, std::map<std::string, DbRow>& rows) {
    const std::vector<LikeCase> cases = {
        {"a picture", "red.jpg", "", -1, "red2.jpg", "colours.mp4@0"},
        {"a picture, t ignored", "red.jpg", "&t=4", -1, "red2.jpg", "colours.mp4@0"},
        // The query video's own moments never come back, so the other video is the best one.
        {"a video without t: its first frame", "colours.mp4", "", 0, "red2.jpg", "greenish.mp4@0"},
        {"a video moment", "colours.mp4", "&t=3.4", 3, "green.jpg", "greenish.mp4@0"},
        {"nearest frame after t", "colours.mp4", "&t=5", 6, "blue.jpg", "greenish.mp4@0"},
        {"t beyond the end", "colours.mp4", "&t=500", 6, "blue.jpg", "greenish.mp4@0"},
        {"only pictures", "greenish.mp4", "&media_type=image", 0, "green.jpg", ""},
        {"only videos", "blue.jpg", "&media_type=video", -1, "", "colours.mp4@6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t id = std::stoll(*rows[c.from]["id"]);
        const Json data = similar(client, "like=" + std::to_string(id) + c.extra + "&top_k=10");
        expect_ranked_without(data, id);
        EXPECT_EQ(best_of(data["results"], "image"), c.best_image);
        EXPECT_EQ(best_of(data["results"], "video"), c.best_video);
        EXPECT_EQ(data["query"], c.from);
        EXPECT_EQ(data["like"]["media_id"], id);
        EXPECT_EQ(data["like"]["original_filename"], c.from);
        if (c.second < 0) EXPECT_TRUE(data["like"]["timestamp_sec"].is_null());
        else EXPECT_EQ(data["like"]["timestamp_sec"], c.second);
    }
    // The order of likeness beyond the first: orange lies between the reds and the rest.
    const Json reds = similar(client, "like=" + *rows["red.jpg"]["id"] + "&media_type=image")["results"];
    std::vector<std::string> order;
    for (const auto& r : reds) order.push_back(r["original_filename"]);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "red2.jpg");
    EXPECT_EQ(order[1], "orange.jpg");
}

}  // namespace

TEST(FindSimilar, NearestFirstFromAPictureOrAMomentAndWithoutTheModels) {
    SKIP_WITHOUT_MODELS();
    TempDir home, disk;
    install_test_models(home.path());
    const fs::path dir = make_library(disk.path());
    std::map<std::string, DbRow> rows;
    {
        RunningApp app(home.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        ASSERT_EQ(wait_for_job(client, post_json(client, "/api/media/import/folder", {{"folder", dir.string()}})["data"]["job_id"])["status"],
                  "completed");
        Database db(database_file(app.data_dir()));
        ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(300)));
        rows = rows_by_name(db);
        ASSERT_EQ(rows["colours.mp4"]["status"], "indexed");
        ASSERT_EQ(rows["broken.jpg"]["status"], "error");
        check_cases(client, rows);

        struct Refusal {
            std::string query;
            int status;
            std::string message;
        };
        for (const auto& r : std::vector<Refusal>{
                 {"like=abc", 400, "Parameter 'like' must be a whole number"},
                 {"like=", 400, "Parameter 'like' must be a whole number"},
                 {"like=1.5", 400, "Parameter 'like' must be a whole number"},
                 {"like=" + *rows["red.jpg"]["id"] + "&t=soon", 400, "Parameter 't' must be a number of seconds"},
                 {"like=" + *rows["red.jpg"]["id"] + "&t=nan", 400, "Parameter 't' must be a number of seconds"},
                 {"like=999999", 404, "Media file not found"},
                 {"like=" + *rows["broken.jpg"]["id"], 404, "This file has not been indexed yet"},
             }) {
            auto answer = client.Get(("/api/search?" + r.query).c_str());
            ASSERT_TRUE(answer) << r.query;
            EXPECT_EQ(answer->status, r.status) << r.query;
            EXPECT_EQ(json_of(answer)["message"], r.message) << r.query;
        }
        EXPECT_EQ(app.stop(), 0);
    }
    // No model is needed: the stored vectors are the queries.
    fs::remove_all(home.path() / ".larkmoor" / "fastembed_cache");
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    EXPECT_NE(client.Get("/api/search?q=red")->status, 200);
    check_cases(client, rows);
    EXPECT_EQ(app.stop(), 0);
}
