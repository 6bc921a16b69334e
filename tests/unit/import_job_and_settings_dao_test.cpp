/*
 * Checks how import jobs and settings are stored, by calling the DAO functions against a real
 * temporary database. Each test creates its TempDb first, because the DAO functions and
 * db::connect() are given no database and have to find that one. Where a result depends on time,
 * the test overwrites the timestamp with direct SQL, since rows created moments apart could not be
 * told apart reliably.
 */
#include "dao/import_job_dao.h"
#include "dao/settings_dao.h"
#include "db/engine.h"
#include "support/temp_db.h"

#include <gtest/gtest.h>

#include <regex>

using namespace larkmoor;
using larkmoor::test_support::TempDb;

TEST(ImportJobDao, NewJobsAndTheirFields) {
    TempDb tdb;
    auto folder = dao::create_import_job("folder", std::string("/photos"));
    EXPECT_TRUE(std::regex_match(folder.id, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(folder.id[12], '4');  // UUID version 4
    EXPECT_EQ(folder.status, "scanning");
    // Holds only if one reading of the clock serves both columns; two readings could fall on
    // either side of a tick.
    EXPECT_EQ(folder.created_at, folder.updated_at);
    EXPECT_EQ(folder.files_found, 0);

    auto files = dao::create_import_job("files");
    EXPECT_EQ(files.source_type, "files");
    EXPECT_FALSE(files.folder_path);
    // A missing folder is still present in the output, as null, and not left out.
    EXPECT_TRUE(files.to_dict()["folder_path"].is_null());

    std::vector<std::string> keys;
    // Kept in a variable so that the object outlives the loop over its items. The comparison below
    // also fixes the order of the keys: a container that sorts them would put created_at first.
    const auto dict = folder.to_dict();
    for (const auto& [k, v] : dict.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "source_type", "folder_path", "status", "error_code", "error_detail",
                                              "files_found", "files_added", "files_skipped", "created_at", "updated_at"}));
}

TEST(ImportJobDao, ProgressFinishAndStaleJobs) {
    TempDb tdb;
    auto id = dao::create_import_job("folder", std::string("/x")).id;
    // A marker no real timestamp equals, so any later write to updated_at shows.
    db::connect()->execute("UPDATE import_jobs SET updated_at = 'old' WHERE id = :id", {{"id", id}});
    // Progress with no field set must not touch the row at all, not even its time.
    dao::update_import_job_progress(id, {});
    EXPECT_EQ(dao::get_import_job(id)->updated_at, "old");
    dao::JobProgress progress;
    progress.files_found = 25;
    dao::update_import_job_progress(id, progress);
    auto job = dao::get_import_job(id);
    EXPECT_EQ(job->files_found, 25);
    // Fields left unset in the progress keep their stored value.
    EXPECT_EQ(job->files_added, 0);
    EXPECT_NE(job->updated_at, "old");

    dao::finish_import_job(id, "failed", std::string("FOLDER_NOT_FOUND"), std::string("gone"));
    EXPECT_EQ(dao::get_import_job(id)->error_detail, std::optional<std::string>("gone"));
    // Finishing again without an error must clear the code and detail left by the failure above.
    dao::finish_import_job(id, "completed");
    job = dao::get_import_job(id);
    EXPECT_EQ(job->status, "completed");
    EXPECT_FALSE(job->error_code);
    EXPECT_FALSE(job->error_detail);

    // The only job so far is completed, so there is nothing to fail.
    EXPECT_EQ(dao::fail_stale_import_jobs("JOB_INTERRUPTED", "x"), 0);
    auto a = dao::create_import_job("folder", std::string("/a")).id;
    auto b = dao::create_import_job("folder", std::string("/b")).id;
    // Job a was inserted first, so being picked as the newer one shows that created_at decides and
    // not the insertion order. The date has to lie after the moment b is created.
    db::connect()->execute("UPDATE import_jobs SET created_at = '2030-01-01 00:00:00' WHERE id = :id", {{"id", a}});
    EXPECT_EQ(dao::get_active_import_job()->id, a);  // the newer of two scanning jobs
    EXPECT_EQ(dao::fail_stale_import_jobs("JOB_INTERRUPTED", "restart"), 2);
    EXPECT_EQ(dao::get_import_job(b)->error_code, std::optional<std::string>("JOB_INTERRUPTED"));
    EXPECT_FALSE(dao::get_active_import_job());
    EXPECT_TRUE(dao::delete_import_job(b));
    // The row is already gone, so the second call reports that nothing was deleted.
    EXPECT_FALSE(dao::delete_import_job(b));
}

TEST(ImportJobDao, PagingNewestFirst) {
    TempDb tdb;
    std::vector<std::string> ids;
    for (int i = 0; i < 25; ++i) {
        auto id = dao::create_import_job("files").id;
        char ts[32];
        // Two digits for the seconds, so that sorting the text also sorts the times.
        std::snprintf(ts, sizeof ts, "2024-01-01 00:00:%02d", i);
        db::connect()->execute("UPDATE import_jobs SET created_at = :c WHERE id = :id", {{"c", ts}, {"id", id}});
        ids.push_back(id);
    }
    // Pages count from 1. Newest first, page 1 holds ids 24 down to 5, which leaves 4 down to 0
    // for page 2.
    auto [page, total] = dao::list_import_jobs(2, 20);
    EXPECT_EQ(total, 25);
    ASSERT_EQ(page.size(), 5u);
    EXPECT_EQ(page.front().id, ids[4]);
    EXPECT_EQ(page.back().id, ids[0]);
}

TEST(SettingsDao, ValuesAndLaunchCounter) {
    TempDb tdb;
    EXPECT_TRUE(dao::get_all_settings().empty());
    EXPECT_FALSE(dao::get_setting("language"));
    EXPECT_EQ(dao::get_setting("language", std::string("en")), std::optional<std::string>("en"));
    dao::set_setting("language", "fr");
    dao::set_setting("language", "de");
    EXPECT_EQ(dao::get_setting("language"), std::optional<std::string>("de"));
    // The second write must replace the first, not add a row beside it.
    EXPECT_EQ(db::connect()->query_one("SELECT COUNT(*) AS n FROM settings")->integer("n"), 1);

    // A counter that was never stored counts as 0.
    EXPECT_EQ(dao::increment_launch_count(), 1);
    EXPECT_EQ(dao::get_setting("launch_count"), std::optional<std::string>("1"));
    EXPECT_EQ(dao::increment_launch_count(), 2);

    struct Case {
        const char* stored;
        std::int64_t next;
    };
    // Leading digits are used and the rest ignored: "7x" reads as 7 and gives 8, while "abc" reads
    // as 0 and gives 1.
    for (const auto& c : std::vector<Case>{{"41", 42}, {"abc", 1}, {"7x", 8}}) {
        dao::set_setting("launch_count", c.stored);
        EXPECT_EQ(dao::increment_launch_count(), c.next) << c.stored;
        EXPECT_EQ(dao::get_setting("launch_count"), std::optional<std::string>(std::to_string(c.next)));
    }
    auto all = dao::get_all_settings();
    EXPECT_EQ(all["language"], "de");
}
