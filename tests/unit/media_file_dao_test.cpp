/*
 * Exercises the media table's access functions against a fresh database for each test, from
 * registering a file through status and progress updates to listing, resetting and deleting. Rows
 * are made through the DAO, then moved to a chosen status or time where a test needs it, and read
 * back to see which fields changed. Much of it pins down what must stay untouched: a known path
 * keeps its first row, and values not given to an update keep what they had. Expected ids such as
 * 4 or 5 rely on a new database numbering its rows from 1.
 */
#include "dao/media_file_dao.h"
#include "db/engine.h"
#include "support/temp_db.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

using namespace larkmoor;
using larkmoor::test_support::TempDb;

namespace {

dao::NewMediaFile media(const std::string& path, const std::string& type = "image") {
    dao::NewMediaFile m;
    // For a path without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path
    // becomes the name.
    m.filename = path.substr(path.rfind('/') + 1);
    m.original_filename = m.filename;
    m.file_type = type;
    m.file_path = path;
    m.source_path = path;
    m.file_size = 1234;
    return m;
}

// Writes the creation time directly, because stored times have whole seconds only and rows made in
// quick succession would often tie.
void set_row(std::int64_t id, const std::string& status, const std::string& created_at) {
    db::connect()->execute("UPDATE media_files SET status = :s, created_at = :c WHERE id = :id",
                           {{"s", status}, {"c", created_at}, {"id", id}});
}

}  // namespace

TEST(MediaFileDao, NewRowHasResetDefaultsAndFieldOrder) {
    TempDb tdb;
    auto row = dao::create_media_file(media("/p/a.jpg"));
    EXPECT_EQ(row.status, "pending");
    // The two failure fields start out differently: the message is an empty text, the code is
    // NULL.
    EXPECT_EQ(row.error_message, std::optional<std::string>(""));
    EXPECT_FALSE(row.error_code);
    EXPECT_EQ(row.transcode_progress, -1);
    EXPECT_EQ(row.frames_total, 0);
    EXPECT_EQ(row.created_at, row.updated_at);
    EXPECT_EQ(row.created_at.size(), 19u);

    // The order of the keys is checked as well as their names, so a field added to the row or
    // moved within it has to be changed here too.
    std::vector<std::string> keys;
    const auto dict = row.to_dict();
    for (const auto& [k, v] : dict.items()) keys.push_back(k);
    const std::vector<std::string> expected = {
        "id", "filename", "original_filename", "file_type", "file_path", "source_path", "file_size", "duration", "status",
        "error_message", "error_code", "import_job_id", "frames_total", "frames_extracted", "frames_indexed",
        "transcode_progress", "created_at", "updated_at", "taken_at", "width", "height", "playback_status",
        "playback_error_code", "playback_error_message"};
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(row.to_dict()["duration"].is_null());
    // Unknown until the worker has read the file.
    EXPECT_TRUE(row.to_dict()["taken_at"].is_null());
    EXPECT_TRUE(row.to_dict()["width"].is_null());
}

TEST(MediaFileDao, RegisteringAKnownPathReturnsTheRowUnchanged) {
    TempDb tdb;
    auto first = media("/p/a.jpg");
    first.import_job_id = "job1";
    auto [row, created] = dao::create_media_file_if_absent(first);
    EXPECT_TRUE(created);
    auto again = media("/p/a.jpg");
    again.import_job_id = "job2";
    auto [same, created2] = dao::create_media_file_if_absent(again);
    EXPECT_FALSE(created2);
    EXPECT_EQ(same.id, row.id);
    // The second call carried "job2", but the row stays with the job that registered it first.
    EXPECT_EQ(same.import_job_id, std::optional<std::string>("job1"));
}

TEST(MediaFileDao, RacingRegistrationsLeaveOneRow) {
    TempDb tdb;
    constexpr int kThreads = 8;
    for (int round = 0; round < 10; ++round) {
        const std::string path = "/race/" + std::to_string(round) + ".jpg";
        // The barrier holds each thread until all eight have arrived, so that the registrations of
        // one path really collide.
        std::barrier sync(kThreads);
        std::atomic<int> created{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                sync.arrive_and_wait();
                if (dao::create_media_file_if_absent(media(path)).second) ++created;
            });
        }
        for (auto& t : threads) t.join();
        // Exactly one caller may be told that it created the row; the other seven must get the
        // existing one without an error. Ten rounds therefore leave ten rows.
        EXPECT_EQ(created.load(), 1) << path;
    }
    EXPECT_EQ(dao::count_media_total(), 10);
}

TEST(MediaFileDao, ListingOrdersByStatusThenNewestAndPages) {
    TempDb tdb;
    // id: status, created_at
    struct Seed {
        const char* status;
        const char* created;
    };
    const std::vector<Seed> seeds = {
        {"indexed", "2024-01-01 00:00:05"}, {"pending", "2024-01-01 00:00:01"}, {"error", "2024-01-01 00:00:09"},
        {"indexing", "2024-01-01 00:00:00"}, {"pending", "2024-01-01 00:00:03"}, {"indexed", "2024-01-01 00:00:02"}};
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        auto row = dao::create_media_file(media("/p/" + std::to_string(i) + ".jpg", i % 2 ? "video" : "image"));
        set_row(row.id, seeds[i].status, seeds[i].created);
    }
    auto [all, total] = dao::list_media_files(1, 20, std::string(""), std::string(""));
    EXPECT_EQ(total, 6);
    std::vector<std::int64_t> ids;
    for (const auto& r : all) ids.push_back(r.id);
    // Indexing comes first (4), then pending from newest to oldest (5, 2). Error and indexed share
    // the last rank, so only time orders them: 3 at :09, 1 at :05, 6 at :02.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 5, 2, 3, 1, 6}));

    auto [page2, total2] = dao::list_media_files(2, 4);
    EXPECT_EQ(total2, 6);
    ASSERT_EQ(page2.size(), 2u);
    EXPECT_EQ(page2[0].id, 1);

    // Page 5 of size 4 would skip 16 rows. It is empty, but the total still counts every match.
    auto [past, total3] = dao::list_media_files(5, 4);
    EXPECT_TRUE(past.empty());
    EXPECT_EQ(total3, 6);

    auto [videos, nvideos] = dao::list_media_files(1, 20, std::string("video"));
    EXPECT_EQ(nvideos, 3);
    for (const auto& r : videos) EXPECT_EQ(r.file_type, "video");
    auto [pending_videos, npending] = dao::list_media_files(1, 20, std::string("video"), std::string("pending"));
    // Odd indexes are videos, which makes them ids 2, 4 and 6. Of the two pending rows, 2 and 5,
    // only 2 is a video.
    EXPECT_EQ(npending, 1);
    ASSERT_EQ(pending_videos.size(), 1u);
    EXPECT_EQ(pending_videos[0].id, 2);
}

TEST(MediaFileDao, StatusUpdatesClearOrKeepFailureFields) {
    TempDb tdb;
    auto id = dao::create_media_file(media("/p/a.mp4", "video")).id;
    dao::update_media_status(id, "indexed", std::nullopt, std::nullopt, 12.5);
    dao::update_media_status(id, "error", std::string("boom"), std::string("EXTRACT_FAILED"));
    auto row = dao::get_media_file_by_id(id);
    EXPECT_EQ(row->error_code, std::optional<std::string>("EXTRACT_FAILED"));
    EXPECT_EQ(row->error_message, std::optional<std::string>("boom"));
    EXPECT_EQ(row->duration, std::optional<double>(12.5));

    dao::update_media_status(id, "error");  // no failure fields: the old ones stay
    EXPECT_EQ(dao::get_media_file_by_id(id)->error_code, std::optional<std::string>("EXTRACT_FAILED"));

    // Moving to "indexing" clears the code and the message of the last failure, whereas repeating
    // "error" without them kept both.
    dao::update_media_status(id, "indexing");
    row = dao::get_media_file_by_id(id);
    EXPECT_FALSE(row->error_code);
    EXPECT_EQ(row->error_message, std::optional<std::string>(""));
    EXPECT_EQ(row->duration, std::optional<double>(12.5));  // no duration given: kept
}

TEST(MediaFileDao, ProgressUpdatesTouchOnlyWhatIsGiven) {
    TempDb tdb;
    auto id = dao::create_media_file(media("/p/a.mp4", "video")).id;
    // 'old' is no real time, so any write that stamps the row is noticed, even within the same
    // second.
    db::connect()->execute("UPDATE media_files SET updated_at = 'old', frames_total = 7 WHERE id = :id", {{"id", id}});
    // An empty progress must not write at all; otherwise `updated_at` would change.
    dao::update_media_progress(id, {});
    EXPECT_EQ(dao::get_media_file_by_id(id)->updated_at, "old");

    dao::MediaProgress indexed;
    indexed.frames_indexed = 3;
    dao::update_media_progress(id, indexed);
    auto row = dao::get_media_file_by_id(id);
    EXPECT_EQ(row->frames_indexed, 3);
    EXPECT_EQ(row->frames_total, 7);
    EXPECT_NE(row->updated_at, "old");
}

TEST(MediaFileDao, BulkStatusOperations) {
    TempDb tdb;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(dao::create_media_file(media("/p/" + std::to_string(i) + ".jpg")).id);
    dao::update_media_status(ids[0], "indexing");
    dao::update_media_status(ids[1], "error", std::string("x"), std::string("DISK_FULL"));
    dao::update_media_status(ids[2], "error", std::string("y"), std::string("SOURCE_EMPTY"));
    // Gives the failed row progress values, so that the reset further down has something to undo.
    dao::MediaProgress progress;
    progress.frames_total = 9;
    progress.transcode_progress = 40;
    dao::update_media_progress(ids[1], progress);

    EXPECT_EQ(dao::reset_stale_indexing(), 1);
    EXPECT_EQ(dao::get_media_file_by_id(ids[0])->status, "pending");

    // With no codes given nothing counts as recoverable; the list is not a filter that falls away
    // when empty.
    EXPECT_TRUE(dao::list_recoverable_error_media({}).empty());
    // "STORE_FAILED" matches no row and "SOURCE_EMPTY" was not asked for, which leaves the one row
    // with "DISK_FULL".
    auto recoverable = dao::list_recoverable_error_media({"DISK_FULL", "STORE_FAILED"});
    ASSERT_EQ(recoverable.size(), 1u);
    EXPECT_EQ(recoverable[0].id, ids[1]);

    EXPECT_EQ(dao::count_media_by_status("error"), 2);
    EXPECT_EQ(dao::list_media_ids_by_status("error"), (std::vector<std::int64_t>{ids[1], ids[2]}));
    EXPECT_EQ(dao::list_media_ids_by_status("error", 1), (std::vector<std::int64_t>{ids[1]}));

    // Resetting does more than change the status: frames_total goes from 9 to 0,
    // transcode_progress from 40 to -1, and the error code is cleared.
    EXPECT_EQ(dao::reset_media_by_status("error"), 2);
    auto reset = dao::get_media_file_by_id(ids[1]);
    EXPECT_EQ(reset->status, "pending");
    EXPECT_EQ(reset->frames_total, 0);
    EXPECT_EQ(reset->transcode_progress, -1);
    EXPECT_FALSE(reset->error_code);

    // All five are pending by now: one from the stale reset, two from the error reset and two that
    // never left that status.
    EXPECT_EQ(dao::list_pending_media().size(), 5u);
    EXPECT_TRUE(dao::delete_media_file(ids[4]));
    EXPECT_FALSE(dao::delete_media_file(ids[4]));
    EXPECT_EQ(dao::delete_media_by_status("pending"), 4);
    EXPECT_EQ(dao::count_media_total(), 0);
    EXPECT_EQ(dao::delete_all_media(), 0);
}

TEST(MediaFileDao, PendingListIsOldestFirst) {
    TempDb tdb;
    auto a = dao::create_media_file(media("/p/a.jpg")).id;
    auto b = dao::create_media_file(media("/p/b.jpg")).id;
    // The row with the lower id gets the later time, so an order by id would give the wrong
    // answer.
    set_row(a, "pending", "2024-01-02 00:00:00");
    set_row(b, "pending", "2024-01-01 00:00:00");
    auto pending = dao::list_pending_media();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].id, b);
}
