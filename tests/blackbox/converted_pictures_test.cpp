// Full-size HEIC pictures through the built program: converted to JPEG once, kept in the data
// directory and answered from there with the validators and ranges of any file, converted anew
// when the photo changes, removed with their media, counted in the data size; and a saved copy
// is the photo's own bytes.
#include "blackbox/api_test_support.h"
#include "platform/process.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <sstream>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The one picture kept for a media, or nothing when there is none (or more than one).
std::optional<fs::path> cached_picture(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
    if (found.size() != 1) return std::nullopt;
    return found[0];
}

ino_t inode_of(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ConvertedPictures : public ::testing::Test {
protected:
    void SetUp() override {
        if (!image_codecs::heif_supported()) GTEST_SKIP() << "this build's libvips has no HEIF loader";
        // Noise keeps the JPEG large, far above what the log adds to the data size meanwhile.
        const fs::path picture = scratch_.path() / "noise.jpg";
        write_jpeg(picture, 1200, 900, {120, 140, 90}, 60);
        photo_ = library_.path() / "Trip" / "IMG_0001.HEIC";
        fs::create_directories(photo_.parent_path());
        try {
            auto enc = process::run({"heif-enc", "-q", "90", "-o", photo_.string(), picture.string()}, {});
            if (enc.exit_code != 0) GTEST_SKIP() << "heif-enc cannot encode here: " << enc.stderr_text;
        } catch (const std::exception& e) {
            GTEST_SKIP() << "heif-enc is not installed (libheif-examples): " << e.what();
        }
        fs::create_directories(home_.path() / "Downloads");
        app_ = std::make_unique<RunningApp>(home_.path());
        ASSERT_TRUE(app_->wait_ready());
        db_ = std::make_unique<Database>(database_file(app_->data_dir()));
        id_ = insert_media(*db_, {.filename = "IMG_0001.HEIC", .file_path = photo_.string()});
    }

    std::string media_url() const { return "/api/files/media/" + std::to_string(id_); }
    fs::path cache_dir() const { return app_->data_dir() / "converted" / std::to_string(id_); }
    std::int64_t data_size(httplib::Client& client) const {
        return get_json(client, "/api/settings")["data"]["data_size_bytes"].get<std::int64_t>();
    }

    TempDir home_, library_, scratch_;
    fs::path photo_;
    std::unique_ptr<RunningApp> app_;
    std::unique_ptr<Database> db_;
    std::int64_t id_ = 0;
};

}  // namespace

TEST_F(ConvertedPictures, ConvertedOnceThenAnsweredFromTheKeptFile) {
    auto client = app_->client();
    auto first = client.Get(media_url().c_str());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body.substr(0, 200);
    EXPECT_EQ(first->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(first->get_header_value("Cache-Control"), "no-cache");
    EXPECT_EQ(first->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_FALSE(first->get_header_value("Last-Modified").empty());
    const std::string etag = first->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    ASSERT_EQ(first->body.substr(0, 2), "\xFF\xD8");

    const auto kept = cached_picture(cache_dir());
    ASSERT_TRUE(kept) << "one converted picture in " << cache_dir();
    EXPECT_EQ(bytes_of(*kept), first->body);
    const auto kept_inode = inode_of(*kept);
    const auto kept_time = fs::last_write_time(*kept);

    // The second view, by id and by path, is the same file: nothing was converted again.
    const std::string by_path =
        "/api/files/media-frame?path=" + httplib::detail::encode_query_param(photo_.string());
    for (const std::string& url : {media_url(), by_path}) {
        auto again = client.Get(url.c_str());
        ASSERT_EQ(again->status, 200) << url;
        EXPECT_EQ(again->get_header_value("ETag"), etag) << url;
        EXPECT_EQ(again->body, first->body) << url;
    }
    EXPECT_EQ(cached_picture(cache_dir()), kept);
    EXPECT_EQ(inode_of(*kept), kept_inode);
    EXPECT_EQ(fs::last_write_time(*kept), kept_time);

    auto unchanged = client.Get(media_url().c_str(), {{"If-None-Match", etag}});
    EXPECT_EQ(unchanged->status, 304);
    EXPECT_TRUE(unchanged->body.empty());
    auto part = client.Get(media_url().c_str(), {{"Range", "bytes=100-199"}});
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, first->body.substr(100, 100));

    // A changed photo is converted anew, and its former picture goes.
    fs::last_write_time(photo_, fs::last_write_time(photo_) + std::chrono::seconds(5));
    auto changed = client.Get(media_url().c_str(), {{"If-None-Match", etag}});
    ASSERT_EQ(changed->status, 200);
    EXPECT_NE(changed->get_header_value("ETag"), etag);
    const auto rekept = cached_picture(cache_dir());
    ASSERT_TRUE(rekept);
    EXPECT_NE(*rekept, *kept);
    EXPECT_EQ(bytes_of(*rekept), changed->body);
}

// What a run cut short leaves in the cache (a half-written picture, the picture of an earlier state
// of the photo) is cleared when the cache is first used.
TEST_F(ConvertedPictures, LeftoversOfAnEarlierRunGo) {
    const fs::path converted = app_->data_dir() / "converted";
    write_text(converted / ".part-4242-0", "half a picture");
    write_text(cache_dir() / "1-2-3.jpg", "the picture of an earlier state");
    auto client = app_->client();
    auto view = client.Get(media_url().c_str());
    ASSERT_EQ(view->status, 200);
    EXPECT_EQ(names_in(converted), std::vector<std::string>{std::to_string(id_)});
    const auto kept = cached_picture(cache_dir());
    ASSERT_TRUE(kept);
    EXPECT_EQ(bytes_of(*kept), view->body);
}

TEST_F(ConvertedPictures, ViewsAtOnceShareOneConversion) {
    std::vector<std::future<std::pair<int, std::string>>> views;
    for (int i = 0; i < 4; ++i) {
        views.push_back(std::async(std::launch::async, [&] {
            auto client = app_->client();
            auto r = client.Get(media_url().c_str());
            return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
        }));
    }
    std::vector<std::pair<int, std::string>> answers;
    for (auto& view : views) answers.push_back(view.get());
    for (const auto& [status, body] : answers) {
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body, answers[0].second);
    }
    const auto kept = cached_picture(cache_dir());
    ASSERT_TRUE(kept);
    EXPECT_EQ(bytes_of(*kept), answers[0].second);
    EXPECT_EQ(names_in(app_->data_dir() / "converted"), std::vector<std::string>{std::to_string(id_)});
}

TEST_F(ConvertedPictures, CountedInTheDataSizeAndRemovedWithTheirMedia) {
    auto client = app_->client();
    const std::int64_t before = data_size(client);
    ASSERT_EQ(client.Get(media_url().c_str())->status, 200);
    const auto kept = cached_picture(cache_dir());
    ASSERT_TRUE(kept);
    const auto picture_bytes = static_cast<std::int64_t>(fs::file_size(*kept));
    ASSERT_GT(picture_bytes, 300 * 1024);
    const std::int64_t slack = 64 * 1024;  // what the log may have gained meanwhile; nothing writes the database
    const std::int64_t with_picture = data_size(client);
    EXPECT_GE(with_picture - before, picture_bytes - slack);
    EXPECT_LE(with_picture - before, picture_bytes + slack);

    ASSERT_EQ(client.Delete(("/api/media/" + std::to_string(id_)).c_str())->status, 200);
    EXPECT_FALSE(fs::exists(cache_dir()));
    EXPECT_TRUE(fs::exists(photo_));

    // A reset takes the converted pictures of every media.
    const auto other = insert_media(*db_, {.filename = "IMG_0001.HEIC", .file_path = photo_.string()});
    ASSERT_EQ(client.Get(("/api/files/media/" + std::to_string(other)).c_str())->status, 200);
    ASSERT_TRUE(fs::exists(app_->data_dir() / "converted" / std::to_string(other)));
    ASSERT_EQ(client.Post("/api/settings/reset-index")->status, 200);
    EXPECT_FALSE(fs::exists(app_->data_dir() / "converted" / std::to_string(other)));
}

TEST_F(ConvertedPictures, SavedCopiesAreThePhotosOwnBytes) {
    auto client = app_->client();
    const std::string original = bytes_of(photo_);
    ASSERT_EQ(client.Get(media_url().c_str())->status, 200);  // a converted picture exists meanwhile

    const fs::path downloads = home_.path() / "Downloads";
    auto saved = post_json(client, "/api/media/save-file",
                           {{"src_path", photo_.string()}, {"save_dir", downloads.string()}});
    ASSERT_EQ(saved["success"], true) << saved.dump();
    EXPECT_EQ(saved["data"]["saved_path"], (downloads / "IMG_0001.HEIC").string());
    EXPECT_EQ(bytes_of(downloads / "IMG_0001.HEIC"), original);

    // What a browser downloads for "Save a copy".
    auto download = client.Get(("/api/files/original/" + std::to_string(id_)).c_str());
    ASSERT_EQ(download->status, 200);
    EXPECT_EQ(download->body, original);
    EXPECT_EQ(download->get_header_value("Content-Disposition"), "attachment; filename*=UTF-8''IMG_0001.HEIC");
    EXPECT_FALSE(download->get_header_value("ETag").empty());
    EXPECT_EQ(client.Get("/api/files/original/99999")->status, 404);
}
