// A database file that SQLite finds damaged, in a real SQLite file with real damage (random bytes
// over a page in use): the report, the refusal of every kind of write, and the check at start.
#include "db/damage.h"
#include "db/engine.h"
#include "db/integrity_check.h"
#include "support/temp_db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

using namespace larkmoor;
using larkmoor::test_support::TempDb;

namespace {

std::string bytes_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A database with some settings, all of it in the file itself, then the settings' page overwritten
// with random bytes. The engine is set up anew, so that no connection has the pages cached.
void fill_then_damage(const TempDb& db) {
    std::int64_t page_size = 0, root_page = 0;
    {
        auto conn = db::connect();
        for (int i = 0; i < 20; ++i) {
            conn->execute("INSERT INTO settings (key, value, updated_at) VALUES (:k, 'v', '2024-01-01 00:00:00')",
                          {{"k", "key" + std::to_string(i)}});
        }
        conn->query("PRAGMA wal_checkpoint(TRUNCATE)");
        page_size = conn->query_one("PRAGMA page_size")->integer("page_size");
        root_page = conn->query_one("SELECT rootpage FROM sqlite_master WHERE name = 'settings'")->integer("rootpage");
    }
    std::string page(static_cast<std::size_t>(page_size), '\0');
    std::mt19937 random(11);
    for (auto& byte : page) byte = static_cast<char>(random());
    std::fstream file(db.file(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((root_page - 1) * page_size);
    file.write(page.data(), static_cast<std::streamsize>(page.size()));
    file.close();
    db::configure_engine_file(db.file());
}

struct ForgetDamage {
    ForgetDamage() { db::_reset_damage(); }
    ~ForgetDamage() { db::_reset_damage(); }
};

}  // namespace

TEST(DatabaseDamage, AReadThatMeetsItStopsEveryWriteAndLeavesTheFileAlone) {
    ForgetDamage forget;
    TempDb db;
    fill_then_damage(db);
    EXPECT_FALSE(db::database_damaged());
    EXPECT_THROW(db::connect()->query("SELECT key, value FROM settings"), db::DatabaseError);
    ASSERT_TRUE(db::database_damaged());
    const auto first = db::damage_detail();
    ASSERT_TRUE(first.has_value());
    const std::string before = bytes_of(db.file());

    // Tables the damage spared are still read; nothing may be written, by any kind of statement.
    auto conn = db::connect();
    EXPECT_EQ(conn->query_one("SELECT COUNT(*) AS n FROM import_jobs")->integer("n"), 0);
    for (const char* write : {"INSERT INTO import_jobs (id, source_type, status, created_at, updated_at) "
                              "VALUES ('a', 'files', 'scanning', 'x', 'x')",
                              "UPDATE media_files SET status = 'pending'", "DELETE FROM frame_embeddings",
                              "CREATE TABLE extra (x)", "DROP TABLE import_jobs", "ALTER TABLE media_files ADD COLUMN y"}) {
        SCOPED_TRACE(write);
        try {
            conn->execute(write);
            ADD_FAILURE() << "the write was let through";
        } catch (const db::DatabaseDamaged& e) {
            EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
        }
        // Statements prepared past the connection's own helpers are refused the same way.
        EXPECT_EQ(sqlite3_exec(conn->raw(), write, nullptr, nullptr, nullptr), SQLITE_AUTH);
    }
    db::report_damage("a second report");
    EXPECT_EQ(db::damage_detail(), first);  // the first report stands, and only it was logged
    EXPECT_EQ(bytes_of(db.file()), before);
}

TEST(DatabaseDamage, TheStartCheckFindsItInFilesUpToItsLimit) {
    ForgetDamage forget;
    {
        TempDb healthy;
        EXPECT_TRUE(db::check_file_at_start(db::engine()));
        EXPECT_FALSE(db::database_damaged());
    }
    TempDb db;
    fill_then_damage(db);
    // Beyond the limit the file is left to the reads that come.
    EXPECT_TRUE(db::check_file_at_start(db::engine(), 1024));
    EXPECT_FALSE(db::database_damaged());
    EXPECT_FALSE(db::check_file_at_start(db::engine()));
    EXPECT_TRUE(db::database_damaged());  // by the check's findings, or by SQLite failing the check itself
    EXPECT_FALSE(db::damage_detail().value_or("").empty());
}
