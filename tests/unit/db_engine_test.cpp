/*
 * Tests the SQLite layer against real files: connection settings, list parameters, page size
 * conversion, the pool, the schema runner and database URLs. db::connect() takes no argument and
 * borrows from one shared engine, so a test that connects must first point that engine at a file.
 * TempDb does this with the schema already in place, while configure_engine_file on a TempDir path
 * starts from a file the test fills itself. A borrowed connection goes back to the pool when its
 * handle is destroyed, which the pool tests rely on.
 */
#include "db/engine.h"
#include "db/page_layout.h"
#include "db/schema.h"
#include "support/temp_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

using namespace larkmoor;
using larkmoor::test_support::TempDb;
using larkmoor::test_support::TempDir;

// SQLite stores WAL mode in the file, but foreign key enforcement belongs to each connection, so
// it has to be switched on for every new one.
TEST(DbConnection, EveryConnectionUsesWalAndForeignKeys) {
    TempDb tdb;
    auto conn = db::connect();
    EXPECT_EQ(conn->query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
    EXPECT_EQ(conn->query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
}

TEST(DbConnection, ListParametersExpandIntoInLists) {
    TempDb tdb;
    auto conn = db::connect();
    conn->execute("CREATE TABLE t (id INTEGER, name TEXT)");
    for (int i = 1; i <= 5; ++i) conn->execute("INSERT INTO t VALUES (:id, :name)", {{"id", i}, {"name", "n" + std::to_string(i)}});

    struct Case {
        std::vector<db::Value> ids;
        std::size_t expected;
    };
    // An empty list must still give valid SQL that matches nothing. No row is named 'x', so the
    // second condition drops none and the counts depend on the list alone.
    for (const auto& c : std::vector<Case>{{{std::int64_t{2}, std::int64_t{4}}, 2}, {{}, 0}, {{std::int64_t{9}}, 0}}) {
        // ":ids" must not also rewrite ":ids_extra".
        auto rows = conn->query("SELECT id FROM t WHERE id IN :ids AND name != :ids_extra",
                                {{"ids", db::List{c.ids}}, {"ids_extra", "x"}});
        EXPECT_EQ(rows.size(), c.expected);
    }
}

// A stored vector's row is a little over 2 KB: a new database packs them into large pages, and
// one made with 4 KB pages is rewritten once, keeping its rows and write-ahead logging.
TEST(DbPageLayout, NewDatabasesUseLargePagesAndOldOnesAreConvertedOnce) {
    test_support::TempDb fresh;
    EXPECT_EQ(db::connect()->query_one("PRAGMA page_size")->integer("page_size"), db::PAGE_SIZE);

    test_support::TempDir dir;
    const auto file = dir / "old.db";
    {
        // Opened past the engine, so that the file really starts with 4 KB pages. The page size
        // has to be set before WAL mode and the first table, after which it is fixed.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        // Owns the raw handle and closes it at the end of the block. Closing the last connection
        // moves the write-ahead log into the file, so the size taken next includes all 300 rows.
        db::SqliteHandle old(raw);
        ASSERT_EQ(sqlite3_exec(raw,
                               "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; CREATE TABLE t (v BLOB);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                               "INSERT INTO t SELECT zeroblob(2100) FROM n;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    const auto old_size = std::filesystem::file_size(file);
    db::configure_engine_file(file);
    db::convert_page_size(db::engine());
    db::convert_page_size(db::engine());  // a converted database is left alone
    auto conn = db::connect();
    EXPECT_EQ(conn->query_one("PRAGMA page_size")->integer("page_size"), db::PAGE_SIZE);
    // SQLite's VACUUM cannot change the page size in WAL mode, so a conversion that leaves that
    // mode has to come back to it.
    EXPECT_EQ(conn->query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
    EXPECT_EQ(conn->query_one("SELECT COUNT(*) AS n FROM t")->integer("n"), 300);
    // Two rows of 2100 bytes never share a 4 KB page: the new file is close to half the size.
    EXPECT_LT(std::filesystem::file_size(file), old_size * 6 / 10);
}

TEST(DbPool, NinthBorrowerWaitsAndTimesOut) {
    // Three connections plus five more make eight; a ninth borrower waits up to 300 ms.
    TempDb tdb(db::PoolOptions{3, 5, std::chrono::milliseconds(300)});
    std::vector<db::PooledConnection> held;
    for (int i = 0; i < 8; ++i) held.push_back(db::connect());
    EXPECT_THROW(db::connect(), db::PoolTimeout);

    // A borrower that is waiting gets the connection as soon as one comes back.
    auto waiter = std::async(std::launch::async, [] {
        auto c = db::connect();
        return c->query_one("SELECT 7 AS v")->integer("v");
    });
    // Gives the waiter time to find the pool empty, while staying well below its 300 ms timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Destroying the handle returns its connection to the pool.
    held.pop_back();
    // get() would rethrow a PoolTimeout from the waiter, so a connection that is not handed over
    // fails the test.
    EXPECT_EQ(waiter.get(), 7);
}

TEST(DbPool, ConnectionsAreReusedAcrossThreads) {
    TempDb tdb;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // The borrowed connection is a temporary that goes back as soon as the condition
                // is evaluated, so each thread holds at most one at a time. Twelve threads with 50
                // rounds each make the 600 expected below.
                if (db::connect()->query_one("SELECT 1 AS one")->integer("one") == 1) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 600);
}

TEST(DbSchema, RunsTwiceAndCreatesAllTables) {
    TempDb tdb;
    // TempDb has already applied this script, so this is the second run.
    EXPECT_NO_THROW(db::run_schema(larkmoor::test_support::schema_path()));
    auto rows = db::connect()->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.text("name"));
    // Looks for each name instead of comparing the whole list, since SQLite adds tables of its
    // own, such as the one behind AUTOINCREMENT.
    for (const char* t : {"frame_embeddings", "import_jobs", "media_files", "settings"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), t), names.end()) << t;
    }
}

TEST(DbSchema, OlderDatabaseGainsNewColumns) {
    TempDir dir;
    db::configure_engine_file(dir / "old.db");
    // A media_files table without the newer columns, with one row in it, so that run_schema has to
    // extend a table that is in use.
    db::connect()->execute(
        "CREATE TABLE media_files (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL, "
        "original_filename TEXT NOT NULL, file_type TEXT NOT NULL, file_path TEXT NOT NULL UNIQUE, "
        "file_size INTEGER NOT NULL DEFAULT 0, duration REAL, status TEXT NOT NULL DEFAULT 'pending', "
        "error_message TEXT DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    db::connect()->execute(
        "INSERT INTO media_files (filename, original_filename, file_type, file_path, created_at, updated_at) "
        "VALUES ('a.jpg', 'a.jpg', 'image', '/a.jpg', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
    db::run_schema(larkmoor::test_support::schema_path());

    auto row = db::connect()->query_one("SELECT * FROM media_files");
    ASSERT_TRUE(row);
    // The old row must read sensibly after the upgrade: no error code, a progress of -1 and zero
    // frames indexed.
    EXPECT_TRUE(row->is_null("error_code"));
    EXPECT_EQ(row->integer("transcode_progress"), -1);
    EXPECT_EQ(row->integer("frames_indexed"), 0);
    // Checks only that the column exists, whatever its value.
    EXPECT_TRUE(row->has("import_job_id"));
}

TEST(DbSchema, UnexpectedFailureStopsAndMissingScriptFails) {
    TempDir dir;
    db::configure_engine_file(dir / "x.db");
    // The temporary stream is closed at the end of this statement, so the script is on disk before
    // it is run.
    std::ofstream(dir / "bad.sql") << "CREATE TABLE a (x INTEGER);\nINSERT INTO nowhere VALUES (1);\nCREATE TABLE b (y INTEGER);";
    EXPECT_THROW(db::run_schema(dir / "bad.sql"), db::DatabaseError);
    // Statements before the failure took effect; those after did not run.
    auto tables = db::connect()->query("SELECT name FROM sqlite_master WHERE type = 'table'");
    // The script is not one transaction: table a survives the failed INSERT, and b is never
    // created.
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].text("name"), "a");
    EXPECT_THROW(db::run_schema(dir / "missing.sql"), std::exception);
}

// A ';' in a comment, in a literal or inside a trigger's body ends no statement.
TEST(DbSchema, SemicolonsInCommentsLiteralsAndTriggersEndNoStatement) {
    TempDir dir;
    db::configure_engine_file(dir / "x.db");
    std::ofstream(dir / "tricky.sql") << "-- a comment; with a semicolon\n"
                                         "CREATE TABLE a (x TEXT DEFAULT 'one;two'); /* block; comment */\n"
                                         "CREATE TABLE log (n INTEGER);\n"
                                         "CREATE TRIGGER count_a AFTER INSERT ON a BEGIN INSERT INTO log VALUES (1); END;\n"
                                         "INSERT INTO a DEFAULT VALUES;\n"
                                         "-- the end; nothing follows";
    ASSERT_NO_THROW(db::run_schema(dir / "tricky.sql"));
    // Splitting at the ';' inside the literal would have broken this default value.
    EXPECT_EQ(db::connect()->query_one("SELECT x FROM a")->text("x"), "one;two");
    // The one insert into a fired the trigger once, so its body was kept whole.
    EXPECT_EQ(db::connect()->query_one("SELECT COUNT(*) AS n FROM log")->integer("n"), 1);
    // Run again: what exists stays, the rest runs once more.
    ASSERT_NO_THROW(db::run_schema(dir / "tricky.sql"));
    // Tables and trigger already exist and are passed over, but the INSERT runs again and fires
    // the trigger a second time: 1 + 1 = 2.
    EXPECT_EQ(db::connect()->query_one("SELECT COUNT(*) AS n FROM log")->integer("n"), 2);
}

TEST(DbSchema, ResetOrderSucceedsWithEmbeddingsPresent) {
    TempDb tdb;
    auto conn = db::connect();
    conn->execute(
        "INSERT INTO media_files (filename, original_filename, file_type, file_path, created_at, updated_at) "
        "VALUES ('a.jpg', 'a.jpg', 'image', '/a.jpg', 'now', 'now')");
    // The media file inserted above is the first in a new database and so has id 1, which this row
    // refers to.
    conn->execute("INSERT INTO frame_embeddings (id, media_file_id, embedding, embedding_dim) VALUES (10000000, 1, x'00', 512)");
    // The parent rows go first, while an embedding still refers to one. With foreign keys
    // enforced, this fails unless the schema allows for it.
    EXPECT_NO_THROW(conn->execute("DELETE FROM media_files"));
    EXPECT_NO_THROW(conn->execute("DELETE FROM frame_embeddings"));
    EXPECT_NO_THROW(conn->execute("DELETE FROM import_jobs"));
    EXPECT_EQ(conn->query_one("SELECT COUNT(*) AS n FROM frame_embeddings")->integer("n"), 0);
}

TEST(DbEngine, DatabaseUrlNamesTheFile) {
    struct Case {
        std::string url;
        std::string path;
    };
    for (const auto& c : std::vector<Case>{{"sqlite:////tmp/x/data.db", "/tmp/x/data.db"}, {"sqlite:///rel.db", "rel.db"}}) {
        EXPECT_EQ(db::sqlite_path_from_url(c.url).string(), c.path) << c.url;
    }
    // Another database's URL must be refused, not taken for a file name.
    EXPECT_THROW(db::sqlite_path_from_url("postgresql://host/db"), std::exception);
}
