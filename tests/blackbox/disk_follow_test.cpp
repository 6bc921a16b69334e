// While the program runs, changes on disk in a library folder reach the library by themselves:
// a new file, one written in pieces over a few seconds, a rename, a new subfolder, a deletion.
#include "library_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace larkmoor::test_support {
namespace {

std::string jpeg_bytes(Colour colour) {
    TempDir scratch;
    write_jpeg(scratch.path() / "x.jpg", 96, 64, colour, 10);
    std::ifstream in(scratch.path() / "x.jpg", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::optional<DbRow> row_named(Database& db, const std::string& filename) {
    auto rows = db.rows("SELECT * FROM media_files WHERE filename = '" + filename + "'");
    if (rows.empty()) return std::nullopt;
    return rows[0];
}

// How often the worker embedded this media.
std::size_t times_indexed(const std::string& log, const std::string& id) {
    const std::string line = "Indexed image media_id=" + id + "\n";
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
}

TEST(DiskFollow, ChangesOnDiskReachTheLibraryWhileTheProgramRuns) {
    SKIP_WITHOUT_MODELS();
    TempDir home, library;
    install_test_models(home.path());
    const fs::path folder = library.path() / "photos";
    write_jpeg(folder / "first.jpg", 96, 64, {200, 40, 40}, 10);
    RunningApp app(home.path(), {{"LIBRARY_SETTLE_SECONDS", "3"}});
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    auto job = wait_for_job(client, post_json(client, "/api/media/import/folder", {{"folder", folder.string()}})["data"]["job_id"]);
    ASSERT_EQ(job["status"], "completed");
    Database db(database_file(app.data_dir()));
    ASSERT_TRUE(wait_for([&] { return db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexed'") == 1; }));
    const std::string first_id = *row_named(db, "first.jpg")->at("id");
    // The folder is followed once the program has looked at its list of folders.
    ASSERT_TRUE(wait_for([&] { return app.log_text().find("Following " + folder.string()) != std::string::npos; }));

    // A new file, and one in a new subfolder.
    write_jpeg(folder / "second.jpg", 96, 64, {40, 200, 40}, 10);
    fs::create_directories(folder / "trip");
    write_jpeg(folder / "trip" / "third.jpg", 96, 64, {40, 40, 200}, 10);
    // A file written in pieces, a second apart: taken once it is whole, not failed half-written.
    {
        const std::string bytes = jpeg_bytes({220, 220, 40});
        std::ofstream slow(folder / "slow.jpg", std::ios::binary);
        for (int piece = 0; piece < 3; ++piece) {
            slow.write(bytes.data() + piece * bytes.size() / 3, (piece + 1) * bytes.size() / 3 - piece * bytes.size() / 3);
            slow.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    ASSERT_TRUE(wait_for([&] {
        return db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexed'") == 4 && all_settled(db);
    })) << db.count("SELECT COUNT(*) FROM media_files");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE status = 'error'"), 0);
    const std::string slow_id = *row_named(db, "slow.jpg")->at("id");
    EXPECT_EQ(times_indexed(app.log_text(), slow_id), 1u);

    // A rename keeps the media, its vectors and its thumbnail; nothing is embedded again.
    ASSERT_EQ(client.Get("/api/files/thumb/" + first_id)->status, 200);
    fs::rename(folder / "first.jpg", folder / "renamed.jpg");
    ASSERT_TRUE(wait_for([&] { return row_named(db, "renamed.jpg").has_value(); }));
    auto renamed = *row_named(db, "renamed.jpg");
    EXPECT_EQ(renamed["id"], first_id);
    EXPECT_EQ(renamed["status"], "indexed");
    EXPECT_FALSE(row_named(db, "first.jpg"));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings WHERE media_file_id = " + first_id), 1);
    EXPECT_TRUE(fs::exists(app.data_dir() / "thumbs" / first_id));
    EXPECT_EQ(times_indexed(app.log_text(), first_id), 1u);

    // A deletion: missing, out of search, vectors kept.
    fs::remove(folder / "second.jpg");
    ASSERT_TRUE(wait_for([&] { return row_named(db, "second.jpg")->at("status") == "missing"; }));
    const std::string second_id = *row_named(db, "second.jpg")->at("id");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings WHERE media_file_id = " + second_id), 1);
    for (const auto& result : json_of(client.Get("/api/search?q=green&top_k=50"))["data"]["results"]) {
        EXPECT_NE(std::to_string(result["media_id"].get<std::int64_t>()), second_id);
    }
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files"), 4);
    EXPECT_EQ(app.stop(), 0);
}

}  // namespace
}  // namespace larkmoor::test_support
