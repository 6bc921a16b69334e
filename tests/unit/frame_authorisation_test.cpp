// Which client-supplied paths may be served as frames: inside the data directory only the folders
// derived from media, and outside it only what the database records, letter for letter.
#include "web/files_routes.h"

#include "app/core_configuration.h"
#include "core/config.h"
#include "dao/media_file_dao.h"
#include "db/engine.h"
#include "support/temp_db.h"
#include "support/temp_dir.h"
#include "unit/embedding_test_support.h"
#include "vector/vector_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include <string>
#include <vector>

namespace larkmoor::web {
namespace {

namespace fs = std::filesystem;

// The core configuration runs once per process; here it runs against a home directory of its
// own, kept for the rest of the process. Later engines replace the one it sets up.
const std::string& data_dir() {
    static const std::string dir = [] {
        static test_support::TempDir home;
        test_support::ScopedEnv home_env("HOME", home.path().string());
        config::core_configure();
        return config::get().data_dir.string();
    }();
    return dir;
}

class FrameAuthorisation : public ::testing::Test {
protected:
    void SetUp() override { vector_store::invalidate_cache(); }
    void TearDown() override { vector_store::invalidate_cache(); }

    const std::string data_ = data_dir();  // before the test database, which replaces its engine
    test_support::TempDb db_;
};

TEST_F(FrameAuthorisation, InsideTheDataDirectoryOnlyDerivedFoldersAreAllowedWithoutAskingTheDatabase) {
    // An engine that cannot open anything: any question to the database fails.
    test_support::TempDir nowhere;
    db::configure_engine_file(nowhere.path() / "missing" / "dir" / "data.db");
    ASSERT_ANY_THROW(_is_authorised_frame("/somewhere/else.jpg"));

    // A link out of a derived folder, and one that stays inside.
    test_support::TempDir outside;
    fs::create_directories(fs::path(data_) / "frames" / "7");
    fs::create_directories(fs::path(data_) / "thumbs");
    std::ofstream(outside.path() / "secret.jpg") << "x";
    std::ofstream(fs::path(data_) / "frames" / "7" / "000001.jpg") << "x";
    fs::create_symlink(outside.path() / "secret.jpg", fs::path(data_) / "frames" / "7" / "out.jpg");
    fs::create_directory_symlink(outside.path(), fs::path(data_) / "thumbs" / "9");
    fs::create_symlink(fs::path(data_) / "frames" / "7" / "000001.jpg", fs::path(data_) / "frames" / "7" / "in.jpg");

    struct Case {
        std::string path;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{
             {data_ + "/frames/7/000001.jpg", true},
             {data_ + "/proxies/7.mp4", true},
             {data_ + "/thumbs/7/a.jpg", true},
             {data_ + "//frames/./7/../8/a.jpg", true},
             {data_ + "/frames/", true},  // a folder: the endpoints answer 404 for it
             {data_ + "/frames/7/in.jpg", true},
             {data_ + "/frames/7/out.jpg", false},
             {data_ + "/thumbs/9/secret.jpg", false},
             {data_ + "/x", false},
             {data_ + "/data.db", false},
             {data_ + "/data.db-wal", false},
             {data_ + "/larkmoor.log", false},
             {data_ + "/larkmoor.log.1", false},
             {data_ + "/fastembed_cache/models--x/model.onnx", false},
             {data_ + "/frames/../data.db", false},
             {data_ + "/framesX/1.jpg", false},
         }) {
        EXPECT_EQ(_is_authorised_frame(c.path), c.allowed) << c.path;
    }
}

TEST_F(FrameAuthorisation, OutsideItOnlyARecordedPathPasses) {
    dao::NewMediaFile photo;
    photo.filename = photo.original_filename = "Beach.jpg";
    photo.file_type = "image";
    photo.file_path = "/photos/Beach.jpg";
    dao::create_media_file(photo);
    dao::NewMediaFile other = photo;
    other.file_path = "/photos/a_b.jpg";
    dao::create_media_file(other);
    dao::NewMediaFile video = photo;
    video.file_type = "video";
    video.file_path = "/videos/clip.mp4";
    const auto video_id = dao::create_media_file(video).id;
    dao::NewMediaFile database = photo;  // a row naming the database file itself
    database.file_path = db::engine().file().string();
    dao::create_media_file(database);
    std::vector<float> v(vector_store::EMBEDDING_DIM, 0.0F);
    v[0] = 1.0F;
    const vector_store::EmbeddingItem frame{video_id * 10000000 + 1, v, video_id, 0.5, "/cache/frames/7/000001.jpg"};
    vector_store::upsert_embeddings(std::span(&frame, 1));

    struct Case {
        std::string path;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"/photos/Beach.jpg", true},
        {"/videos/clip.mp4", true},
        {"/cache/frames/7/000001.jpg", true},
        {db::engine().file().string(), false},  // the database, even though a row names it
        {"/photos/beach.jpg", false},  // letter case counts
        {"/PHOTOS/Beach.jpg", false},
        {"/photos/aXb.jpg", false},    // no pattern matching
        {"/photos/a%b.jpg", false},
        {"/photos", false},
        {"/photos/Beach.jpg.bak", false},
        {"/cache/frames/7", false},
        {"/etc/passwd", false},
        {data_, false},                // the data directory itself is not inside it
        {data_ + "/../evil.jpg", false},
        {data_ + "-evil/x.jpg", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(_is_authorised_frame(c.path), c.allowed) << '"' << c.path << '"';
}

}  // namespace
}  // namespace larkmoor::web
