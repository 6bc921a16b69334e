// A database file damaged while the program was stopped (random bytes over pages in use): the
// next start notices, refuses every write, says so once in the log and in the state the
// interface polls, and leaves the file exactly as it found it.
#include "blackbox/library_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Overwrites the page that holds the media rows with random bytes, after moving everything the
// log held into the file, so that the damage is in pages the program reads.
void damage_media_pages(const fs::path& db_file) {
    std::int64_t page_size = 0, root_page = 0;
    {
        Database db(db_file);
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        page_size = db.count("PRAGMA page_size");
        root_page = db.count("SELECT rootpage FROM sqlite_master WHERE name = 'media_files'");
    }
    ASSERT_GT(root_page, 1);
    std::string page(static_cast<std::size_t>(page_size), '\0');
    std::mt19937 random(7);
    for (auto& byte : page) byte = static_cast<char>(random());
    std::fstream file(db_file, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((root_page - 1) * page_size);
    file.write(page.data(), static_cast<std::streamsize>(page.size()));
}

}  // namespace

TEST(DamagedDatabase, IsNoticedAtStartAndNeverWrittenTo) {
    TempDir home;
    TempDir library;
    for (int i = 0; i < 3; ++i) write_jpeg(library.path() / ("p" + std::to_string(i) + ".jpg"), 64, 48, {200, 40, 40});
    const fs::path db_file = database_file(home.path() / ".larkmoor");
    {
        RunningApp app(home.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        auto job = wait_for_job(client, post_json(client, "/api/media/import/folder", {{"folder", library.path().string()}})["data"]["job_id"]);
        ASSERT_EQ(job["status"], "completed") << job.dump();
        app.stop();
    }
    damage_media_pages(db_file);
    const std::string damaged = bytes_of(db_file);

    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    const auto state = json_of(client.Get("/api/media/queue-status"));
    ASSERT_TRUE(state["success"]) << state.dump();
    EXPECT_EQ(state["data"]["database"]["damaged"], true) << state.dump();
    EXPECT_FALSE(state["data"]["database"]["message"].get<std::string>().empty());

    // Writes are refused with a clear answer, whatever they touch.
    auto setting = client.Put("/api/settings/min_score", Json({{"value", 0.3}}).dump(), "application/json");
    ASSERT_TRUE(setting);
    EXPECT_EQ(setting->status, 503) << setting->body;
    EXPECT_NE(setting->body.find("damaged"), std::string::npos) << setting->body;
    TempDir more;
    write_jpeg(more.path() / "new.jpg", 64, 48, {40, 200, 40});
    auto import = client.Post("/api/media/import/folder", Json({{"folder", more.path().string()}}).dump(), "application/json");
    ASSERT_TRUE(import);
    EXPECT_EQ(import->status, 503) << import->body;

    EXPECT_EQ(app.stop(), 0);
    const std::string log = app.log_text();
    EXPECT_EQ(occurrences(log, "[ERROR] [db] The database file is damaged"), 1u) << log;
    EXPECT_EQ(bytes_of(db_file) == damaged, true) << "the damaged file was written to";
}
