/*
 * Pins how failures of different origin (errno values, SQLite result codes, plain message text)
 * are turned into a closed set of code strings. classify_os_error goes by the error number, while
 * classify_failure takes any exception plus the code to fall back on when nothing more exact fits.
 * The tests throw or build such failures from tables and compare the resulting code. The last test
 * fills a small mounted filesystem, so that the error comes from SQLite itself and not from a
 * hand-made exception.
 */
#include "indexer/error_codes.h"
#include "core/os_error.h"
#include "db/connection.h"
#include "support/small_filesystem.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

using namespace larkmoor;

TEST(ErrorCodes, SetsAreClosedAndConsistent) {
    // A code added to or dropped from ALL_CODES fails here until this count follows.
    EXPECT_EQ(error_codes::ALL_CODES.size(), 15u);
    for (const auto& code : error_codes::RECOVERABLE_CODES) EXPECT_TRUE(error_codes::ALL_CODES.count(code)) << code;
    EXPECT_EQ(error_codes::RECOVERABLE_CODES,
              (std::set<std::string>{"SOURCE_MISSING", "SOURCE_UNREADABLE", "DISK_FULL", "STORE_FAILED"}));
}

TEST(ErrorCodes, ClassifiesByErrorNumberAlone) {
    struct Case {
        // nullopt is an OsError that carries no number; like the unlisted EIO it ends as UNKNOWN.
        std::optional<int> errno_value;
        std::string code;
    };
    const std::vector<Case> cases = {{ENOSPC, "DISK_FULL"},         {EACCES, "SOURCE_UNREADABLE"},
                                     {EPERM, "SOURCE_UNREADABLE"},  {ENOENT, "SOURCE_MISSING"},
                                     {EIO, "UNKNOWN"},              {std::nullopt, "UNKNOWN"}};
    for (const auto& c : cases) {
        EXPECT_EQ(error_codes::classify_os_error(OsError(c.errno_value, "x")), c.code);
    }
    EXPECT_EQ(error_codes::classify_os_error(std::system_error(ENOSPC, std::generic_category())), "DISK_FULL");
    EXPECT_EQ(error_codes::classify_os_error(std::runtime_error("not an OS error")), "UNKNOWN");
}

TEST(ErrorCodes, AFullDiskIsDiskFullWhereverItIsMet) {
    struct Case {
        const char* name;
        // Throws instead of returning an exception, so the classifier sees it through a base
        // reference, as a real handler would.
        std::function<void()> fail;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"a file call", [] { throw OsError(ENOSPC, "[Errno 28] No space left on device"); }, "DISK_FULL"},
        {"SQLite", [] { throw db::DatabaseError(SQLITE_FULL, "database or disk is full"); }, "DISK_FULL"},
        {"SQLite failing to write for want of space",
         [] { throw db::DatabaseError(SQLITE_IOERR_WRITE, "disk I/O error", ENOSPC); }, "DISK_FULL"},
        {"a tool's own words", [] { throw std::runtime_error("av_interleaved_write_frame(): No space left on device"); },
         "DISK_FULL"},
        {"another database failure", [] { throw db::DatabaseError(SQLITE_CONSTRAINT, "UNIQUE constraint failed"); },
         "STORE_FAILED"},
        {"another file call", [] { throw OsError(EACCES, "[Errno 13] Permission denied"); }, "SOURCE_UNREADABLE"},
        {"anything else", [] { throw std::runtime_error("ffmpeg failed (code 1)"); }, "STORE_FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.fail();
        } catch (const std::exception& e) {
            EXPECT_EQ(error_codes::classify_failure(e, "STORE_FAILED"), c.code);
            // Holds in both directions: is_disk_full must also say no for the rows with another
            // code.
            EXPECT_EQ(error_codes::is_disk_full(e), c.code == "DISK_FULL");
        }
    }
}

// What SQLite really throws when its disk is full.
TEST(ErrorCodes, SqliteOnAFullDiskIsDiskFull) {
    test_support::TempDir dir;
    test_support::SmallFilesystem small(dir.path(), "1m");
    if (!small.mounted()) GTEST_SKIP() << small.why_not();
    db::Connection conn(dir.path() / "full.db");
    conn.execute("CREATE TABLE t (b BLOB)");
    // Filled after the table is made, so that the inserts are what fails.
    small.fill();
    try {
        // 64 blobs of 65536 bytes are 4 MiB, four times the size of the filesystem, so the loop
        // has to throw before it ends.
        for (int i = 0; i < 64; ++i) conn.execute("INSERT INTO t VALUES (zeroblob(65536))");
        ADD_FAILURE() << "a full disk took 4 MB";
    } catch (const db::DatabaseError& e) {
        EXPECT_EQ(error_codes::classify_failure(e, "STORE_FAILED"), "DISK_FULL") << e.code() << ": " << e.what();
    }
}
