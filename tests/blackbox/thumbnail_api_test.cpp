// Thumbnails through the built program: made with shrink-on-load from the user's photo (HEIC
// included) or a video's kept frame, cached in the data directory and answered from there, and
// removed with everything else a media leaves behind.
#include "blackbox/api_test_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

const fs::path kImages = fs::path(LARKMOOR_TEST_DATA_DIR) / "images";

struct Picture {
    int width = 0, height = 0;
    image_codecs::RgbImage pixels;
};

// The answer decoded as an image.
Picture decoded(const std::string& body, const fs::path& scratch) {
    const fs::path file = scratch / "answer.jpg";
    write_text(file, body);
    Picture p;
    p.pixels = image_codecs::decode_rgb(file);
    p.width = p.pixels.width;
    p.height = p.pixels.height;
    return p;
}

// The colour in the middle of a picture.
Colour centre(const Picture& p) {
    const std::size_t at = (static_cast<std::size_t>(p.height / 2) * p.width + p.width / 2) * 3;
    return {p.pixels.pixels[at], p.pixels.pixels[at + 1], p.pixels.pixels[at + 2]};
}

bool near(Colour a, Colour b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) < 40; }

std::string thumb_path(std::int64_t id, const std::string& query = "") {
    return "/api/files/thumb/" + std::to_string(id) + query;
}

class ThumbnailApi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kImages / "photo_4000x3000.jpg")) {
            GTEST_SKIP() << "image fixtures missing; make them with scripts/make_test_fixtures.sh";
        }
        app_ = std::make_unique<RunningApp>(home_.path());
        ASSERT_TRUE(app_->wait_ready());
        db_ = std::make_unique<Database>(database_file(app_->data_dir()));
    }

    // A media row for a copy of the fixture `name` in the user's library.
    std::int64_t add_image(const std::string& name) {
        const fs::path copy = library_.path() / name;
        fs::copy_file(kImages / name, copy, fs::copy_options::overwrite_existing);
        return insert_media(*db_, {.filename = name, .file_path = copy.string()});
    }

    // A video row with kept frames (1280 x 720, one colour each) at the given seconds, stored as
    // the video pipeline leaves them.
    std::int64_t add_video(const std::string& name, const std::vector<std::pair<int, Colour>>& frames) {
        const auto id = insert_media(*db_, {.filename = name, .file_type = "video"});
        int position = 1;
        for (const auto& [second, colour] : frames) {
            char frame_name[32];
            std::snprintf(frame_name, sizeof frame_name, "clip_t%06d.jpg", second);
            const fs::path frame = data() / "frames" / std::to_string(id) / frame_name;
            write_jpeg(frame, 1280, 720, colour);
            insert_embedding(*db_, id, position++, second, frame.string());
        }
        return id;
    }

    fs::path data() const { return app_->data_dir(); }
    fs::path thumbs(std::int64_t id) const { return data() / "thumbs" / std::to_string(id); }

    TempDir home_, library_, scratch_;
    std::unique_ptr<RunningApp> app_;
    std::unique_ptr<Database> db_;
};

}  // namespace

TEST_F(ThumbnailApi, PhotosAndVideoFramesBecomeSmallUprightJpegs) {
    const auto photo = add_image("photo_4000x3000.jpg");  // 12 megapixels
    const auto turned = add_image("orientation6_320x240.jpg");
    const auto small = add_image("small_100x50.png");
    const auto video = add_video("clip.mp4", {{0, {220, 30, 30}}, {5, {30, 200, 40}}});
    std::optional<std::int64_t> heic;
    if (fs::exists(kImages / "photo_320x240.heic")) heic = add_image("photo_320x240.heic");
    auto client = app_->client();

    struct Case {
        std::string path;
        int width, height;
        std::optional<Colour> colour;
    };
    std::vector<Case> cases = {
        {thumb_path(photo), 400, 300, std::nullopt},
        {thumb_path(turned), 240, 320, std::nullopt},  // the orientation tag turns it upright
        {thumb_path(small), 100, 50, std::nullopt},    // never enlarged
        {thumb_path(video), 400, 225, Colour{220, 30, 30}},
        {thumb_path(video, "?t=4.9"), 400, 225, Colour{220, 30, 30}},
        {thumb_path(video, "?t=5"), 400, 225, Colour{30, 200, 40}},
        {thumb_path(video, "?t=3600"), 400, 225, Colour{30, 200, 40}},
    };
    if (heic) cases.push_back({thumb_path(*heic), 320, 240, std::nullopt});
    for (const auto& c : cases) {
        auto r = client.Get(c.path.c_str());
        ASSERT_TRUE(r) << c.path;
        ASSERT_EQ(r->status, 200) << c.path << ": " << r->body.substr(0, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg") << c.path;
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache") << c.path;
        EXPECT_FALSE(r->get_header_value("ETag").empty()) << c.path;
        const Picture p = decoded(r->body, scratch_.path());
        EXPECT_EQ(p.width, c.width) << c.path;
        EXPECT_EQ(p.height, c.height) << c.path;
        if (c.colour) {
            const Colour seen = centre(p);
            EXPECT_TRUE(near(seen, *c.colour)) << c.path << ": " << int(seen.r) << "," << int(seen.g) << "," << int(seen.b);
        }
    }
    // The 12-megapixel photo's thumbnail is a small fraction of it.
    EXPECT_LT(fs::file_size(thumbs(photo) / "image.jpg") * 20, fs::file_size(kImages / "photo_4000x3000.jpg"));
    // One cached picture per kept frame, whichever second pointed to it.
    EXPECT_EQ(names_in(thumbs(video)), (std::vector<std::string>{"t000000.jpg", "t000005.jpg"}));
}

TEST_F(ThumbnailApi, CachedThumbnailIsAnsweredFromItsFile) {
    const auto photo = add_image("photo_4000x3000.jpg");
    auto client = app_->client();
    auto first = client.Get(thumb_path(photo).c_str());
    ASSERT_EQ(first->status, 200);
    const std::string etag = first->get_header_value("ETag");
    const fs::path cached = thumbs(photo) / "image.jpg";
    ASSERT_TRUE(fs::is_regular_file(cached));
    const auto made = fs::last_write_time(cached);

    auto again = client.Get(thumb_path(photo).c_str());
    ASSERT_EQ(again->status, 200);
    EXPECT_EQ(again->get_header_value("ETag"), etag);
    EXPECT_EQ(again->body, first->body);
    auto unchanged = client.Get(thumb_path(photo).c_str(), {{"If-None-Match", etag}});
    EXPECT_EQ(unchanged->status, 304);
    EXPECT_TRUE(unchanged->body.empty());
    EXPECT_EQ(fs::last_write_time(cached), made);

    // The user's photo is not read again: with its drive disconnected the tile still has a picture.
    fs::remove(library_.path() / "photo_4000x3000.jpg");
    auto offline = client.Get(thumb_path(photo).c_str());
    EXPECT_EQ(offline->status, 200);
    EXPECT_EQ(offline->body, first->body);

    // Many tiles asking at once for one new thumbnail all get the whole picture, and only the
    // finished file stays.
    const auto fresh = add_image("tall_300x4000.jpg");
    std::vector<std::string> bodies(8);
    std::vector<std::thread> askers;
    for (auto& body : bodies) {
        askers.emplace_back([&] {
            auto r = app_->client().Get(thumb_path(fresh).c_str());
            if (r && r->status == 200) body = r->body;
        });
    }
    for (auto& t : askers) t.join();
    for (const auto& body : bodies) {
        ASSERT_FALSE(body.empty());
        EXPECT_EQ(decoded(body, scratch_.path()).height, 400);
    }
    EXPECT_EQ(names_in(thumbs(fresh)), (std::vector<std::string>{"image.jpg"}));
}

TEST_F(ThumbnailApi, NoPictureIsA404) {
    const auto gone = insert_media(*db_, {.filename = "gone.jpg", .file_path = (library_.path() / "gone.jpg").string()});
    write_text(library_.path() / "broken.jpg", "not a picture at all");
    const auto broken = insert_media(*db_, {.filename = "broken.jpg", .file_path = (library_.path() / "broken.jpg").string()});
    const auto waiting = insert_media(*db_, {.filename = "new.mp4", .file_type = "video", .status = "pending"});
    const auto video = add_video("clip.mp4", {{3, {10, 10, 200}}});
    auto client = app_->client();

    struct Case {
        std::string path;
        int status;
        std::string message;
        Json data = nullptr;
    };
    // A picture that cannot be decoded is refused as the indexer refuses it, with its code and detail.
    const Json not_a_picture = {{"error_code", "IMAGE_DECODE_FAILED"},
                                {"error_message", "Could not read image: cannot decode image '" +
                                                      (library_.path() / "broken.jpg").string() +
                                                      "': its content is not a JPEG, PNG, GIF, WebP, BMP, HEIF or TIFF picture"}};
    for (const auto& c : std::vector<Case>{
             {"/api/files/thumb/424242", 404, "Media file not found"},
             {"/api/files/thumb/99999999999999999999999", 404, "Media file not found"},
             {thumb_path(gone), 404, "The original file has been moved or deleted"},
             {thumb_path(broken), 404, "Could not decode image", not_a_picture},
             {thumb_path(waiting), 404, "No frame to show"},
             {thumb_path(video, "?t=2"), 404, "No frame to show"},  // nothing at or before second 2
             {thumb_path(video, "?t=-1"), 404, "No frame to show"},
             {thumb_path(video, "?t=abc"), 400, "Parameter 't' must be a number of seconds"},
             {thumb_path(video, "?t="), 400, "Parameter 't' must be a number of seconds"},
             {thumb_path(video, "?t=nan"), 400, "Parameter 't' must be a number of seconds"},
         }) {
        auto r = client.Get(c.path.c_str());
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(json_of(r), Json({{"success", false}, {"message", c.message}, {"data", c.data}})) << c.path;
    }
    EXPECT_FALSE(fs::exists(thumbs(broken)));
    EXPECT_EQ(client.Get(thumb_path(video, "?t=3").c_str())->status, 200);
}

// Deleting a media removes its thumbnails like its frames; indexing it again makes them anew from
// the file as it is now; a reset leaves an empty thumbs folder.
TEST_F(ThumbnailApi, ThumbnailsGoWithTheirMedia) {
    const auto single = add_image("photo_640x480.jpg");
    const auto batch = add_image("small_150x200.jpg");
    const auto retried = add_image("grey_333x250.jpg");
    const auto video = add_video("clip.mp4", {{0, {200, 200, 20}}});
    auto client = app_->client();
    for (auto id : {single, batch, retried, video}) {
        ASSERT_EQ(client.Get(thumb_path(id).c_str())->status, 200) << id;
        ASSERT_FALSE(names_in(thumbs(id)).empty()) << id;
    }

    ASSERT_EQ(client.Delete(("/api/media/" + std::to_string(single)).c_str())->status, 200);
    EXPECT_FALSE(fs::exists(thumbs(single)));
    EXPECT_EQ(post_json(client, "/api/media/batch-delete", {{"ids", {batch}}})["data"]["deleted"], Json({batch}));
    EXPECT_FALSE(fs::exists(thumbs(batch)));
    EXPECT_TRUE(fs::exists(thumbs(retried)));

    // The photo is replaced by another picture under the same name and indexed again (without
    // models it waits for them once the worker has taken it; the old thumbnail is gone all the same).
    fs::copy_file(kImages / "photo_640x480.jpg", library_.path() / "grey_333x250.jpg",
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(post_json(client, "/api/media/" + std::to_string(retried) + "/retry", Json::object())["success"], true);
    ASSERT_TRUE(wait_for([&] { return !fs::exists(thumbs(retried)); }));
    ASSERT_TRUE(wait_for([&] {
        const auto q = app_->client().Get("/api/media/queue-status");
        return q && Json::parse(q->body)["data"]["current_media_id"] == 0;
    }));
    auto remade = client.Get(thumb_path(retried).c_str());
    ASSERT_EQ(remade->status, 200);
    const Picture p = decoded(remade->body, scratch_.path());
    EXPECT_EQ(std::make_pair(p.width, p.height), std::make_pair(400, 300));

    ASSERT_TRUE(fs::exists(thumbs(video)));
    EXPECT_EQ(post_json(client, "/api/settings/reset-index", Json::object())["success"], true);
    EXPECT_TRUE(fs::is_directory(data() / "thumbs"));
    EXPECT_TRUE(names_in(data() / "thumbs").empty());
    EXPECT_EQ(client.Get(thumb_path(video).c_str())->status, 404);
}
