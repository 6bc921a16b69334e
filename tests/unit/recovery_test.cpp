// Start-up recovery on a real SQLite file left behind by an earlier run: interrupted scans,
// rows caught mid-indexing, waiting rows and failures whose cause has gone away.
#include "app/recovery.h"

#include "unit/indexing_test_support.h"

#include <gtest/gtest.h>

#include <map>

namespace larkmoor::app_core {
namespace {

namespace fs = std::filesystem;
using test_support::StatusChange;
using test_support::write_bytes;

// Each test plants rows and jobs in the database as a closed application would leave them, then
// calls recovery directly. What recovery did is read from three places: the database itself, the
// captured log and the recorded status changes. Re-queued files go to a real background worker
// that goes on to change the same rows, so the tests wait for it to fall idle before judging rows
// or calling recovery again. Where the worker may have overwritten recovery's own result, the
// first recorded change is checked instead of the final row.
constexpr const char* kInterruptedDetail =
    "The application closed before this scan finished. Rescan the folder to pick up the rest.";

// left_behind plants media rows and job_in plants import jobs; both must run before the recovery
// call under test.
class Recovery : public test_support::IndexingTest {
protected:
    // A row as an earlier run left it.
    std::int64_t left_behind(const std::string& name, bool file_exists, const std::string& status,
                             const std::optional<std::string>& code = std::nullopt,
                             const std::string& created_at = "2024-01-01 00:00:00") {
        const fs::path path = files() / name;
        // These bytes can be read but are no image, so a re-queued row gets past recovery's look
        // at the file and then fails in the worker.
        if (file_exists) write_bytes(path, "not really a picture");
        const auto id = add_media(path.string());
        set_column(id, "status", status);
        // No code is stored as SQL NULL, not as an empty string, whereas the message beside it
        // becomes empty text.
        set_column(id, "error_code", code ? db::Param(*code) : db::Param(nullptr));
        set_column(id, "error_message", std::string(code ? "earlier failure" : ""));
        // Rows planted without a date share the default one, so creation time alone cannot order
        // them.
        set_column(id, "created_at", created_at);
        return id;
    }

    static std::string job_in(const std::string& status) {
        auto job = dao::create_import_job("folder", "/somewhere");
        // A new job already counts as scanning, so only other statuses need finishing. No error
        // code is passed, so even a job planted as failed has none.
        if (status != "scanning") dao::finish_import_job(job.id, status);
        return job.id;
    }
};

TEST_F(Recovery, InterruptedScansFailAndOnlyThey) {
    const auto scanning_a = job_in("scanning");
    const auto scanning_b = job_in("scanning");
    const auto completed = job_in("completed");
    const auto failed = job_in("failed");

    _resume_pending_indexing();

    for (const auto& id : {scanning_a, scanning_b}) {
        const auto job = *dao::get_import_job(id);
        EXPECT_EQ(job.status, "failed");
        EXPECT_EQ(job.error_code, "JOB_INTERRUPTED");
        EXPECT_EQ(job.error_detail, kInterruptedDetail);
    }
    EXPECT_EQ(dao::get_import_job(completed)->status, "completed");
    EXPECT_FALSE(dao::get_import_job(completed)->error_code);
    EXPECT_EQ(dao::get_import_job(failed)->status, "failed");
    // This job was failed beforehand, so its status proves nothing; the absent code shows that
    // recovery did not mark it as interrupted.
    EXPECT_FALSE(dao::get_import_job(failed)->error_code);
    EXPECT_EQ(log().count("app_core", "Marked 2 interrupted import job(s) as failed"), 1u);
}

TEST_F(Recovery, WaitingAndRecoverableRowsAreQueuedOnceInOrder) {
    // Waiting rows, created in another order than their ids.
    const auto stale = left_behind("stale.jpg", true, "indexing", std::nullopt, "2024-01-03 00:00:00");
    // This file is never created, yet the row is expected in the queue: a waiting row is queued
    // without regard to its file.
    const auto late = left_behind("late.jpg", false, "pending", std::nullopt, "2024-01-02 00:00:00");
    const auto early = left_behind("early.jpg", true, "pending", std::nullopt, "2024-01-01 00:00:00");
    // Failures whose file reads again.
    const auto back = left_behind("back.jpg", true, "error", std::string("SOURCE_MISSING"));
    const auto readable = left_behind("readable.jpg", true, "error", std::string("SOURCE_UNREADABLE"));
    const auto space = left_behind("space.jpg", true, "error", std::string("DISK_FULL"));
    const auto store = left_behind("store.jpg", true, "error", std::string("STORE_FAILED"));
    // Failures that stay.
    const auto still_gone = left_behind("still_gone.jpg", false, "error", std::string("SOURCE_MISSING"));
    const auto still_dir = left_behind("still_dir.jpg", false, "error", std::string("SOURCE_MISSING"));
    // The path now exists but is a directory, so a bare existence check would wrongly re-queue
    // this row.
    fs::create_directory(files() / "still_dir.jpg");
    // The files of this row and the next two are present and readable, so only their error codes
    // keep them out of the queue.
    const auto decode = left_behind("decode.jpg", true, "error", std::string("IMAGE_DECODE_FAILED"));
    const auto empty = left_behind("empty.jpg", true, "error", std::string("SOURCE_EMPTY"));
    const auto unknown = left_behind("unknown.jpg", true, "error", std::string("UNKNOWN"));
    const auto done = left_behind("done.jpg", true, "indexed");
    // Four different non-zero values, so that a reset or a mix-up of the counters during
    // re-queuing would show below.
    dao::update_media_progress(back, {9, 8, 7, 60});
    // Recording starts after planting, so the first change seen for a row comes from recovery and
    // not from the setup.
    record_status_changes();

    _resume_pending_indexing();
    // Taken before the wait, so the list holds the order in which recovery itself queued the rows.
    const auto queued = log().enqueued_ids();
    ASSERT_TRUE(indexer::_wait_until_idle(std::chrono::seconds(120)));

    // Waiting rows oldest first, then recovered ones; none twice.
    EXPECT_EQ(queued, (std::vector<std::int64_t>{early, late, stale, back, readable, space, store}));
    EXPECT_EQ(log().count("app_core", "Reset 1 stale 'indexing' records back to 'pending'"), 1u);
    // The stale row counts as pending once it is reset: early, late and stale make 3, and the four
    // recovered failures are counted apart.
    EXPECT_EQ(log().count("app_core", "Re-queued 3 pending media file(s)"), 1u);
    EXPECT_EQ(log().count("app_core", "Re-queued 4 recovered file(s) that previously failed"), 1u);
    EXPECT_EQ(log().count_starting_with("app_core", "Marked "), 0u);

    // The first status recovery gave each row, whatever the worker made of it afterwards.
    const auto first_change = [](std::int64_t id) {
        auto changes = status_changes(id);
        // A row without changes yields a default StatusChange, since front() on an empty list is
        // undefined; the status comparison then fails cleanly.
        return changes.empty() ? StatusChange{} : changes.front();
    };
    EXPECT_EQ(first_change(stale).status, "pending");
    for (auto id : {back, readable, space, store}) {
        SCOPED_TRACE(id);
        const auto change = first_change(id);
        EXPECT_EQ(change.status, "pending");
        EXPECT_FALSE(change.error_code);
        EXPECT_EQ(change.error_message, "");
    }
    const auto back_change = first_change(back);
    EXPECT_EQ(back_change.frames_total, 9);
    EXPECT_EQ(back_change.frames_extracted, 8);
    EXPECT_EQ(back_change.frames_indexed, 7);
    EXPECT_EQ(back_change.transcode_progress, 60);
    // Read from the row once the worker is idle, so the total has outlived the worker's attempt as
    // well as the re-queue.
    EXPECT_EQ(row(back).frames_total, 9);

    // Untouched: no status given, failure kept as it was.
    const std::map<std::int64_t, std::string> kept = {{still_gone, "SOURCE_MISSING"}, {still_dir, "SOURCE_MISSING"},
                                                      {decode, "IMAGE_DECODE_FAILED"}, {empty, "SOURCE_EMPTY"},
                                                      {unknown, "UNKNOWN"}};
    for (const auto& [id, code] : kept) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(statuses(id).empty());
        const auto r = row(id);
        EXPECT_EQ(r.status, "error");
        EXPECT_EQ(r.error_code, code);
        EXPECT_EQ(r.error_message, "earlier failure");
    }
    EXPECT_TRUE(statuses(done).empty());
    EXPECT_EQ(row(done).status, "indexed");
}

TEST_F(Recovery, AStartWithNothingToDoSaysNothing) {
    job_in("completed");
    left_behind("done.jpg", true, "indexed");
    left_behind("decode.jpg", true, "error", std::string("IMAGE_DECODE_FAILED"));
    left_behind("gone.jpg", false, "error", std::string("SOURCE_MISSING"));

    _resume_pending_indexing();

    EXPECT_TRUE(log().enqueued_ids().empty());
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(log().messages("app_core").empty()) << log().messages("app_core").front();
    EXPECT_FALSE(indexer::is_worker_running());
}

TEST_F(Recovery, RequeuingRecoverableErrorsReportsHowMany) {
    left_behind("back.jpg", true, "error", std::string("SOURCE_MISSING"));
    // The code is one that recovery retries, but the file is missing, so this row must not add to
    // the count of 1.
    left_behind("gone.jpg", false, "error", std::string("DISK_FULL"));
    EXPECT_EQ(_requeue_recoverable_errors(), 1);
    // Without this wait the second call could find the row still queued, and its 0 would say
    // nothing about the new failure.
    ASSERT_TRUE(indexer::_wait_until_idle(std::chrono::seconds(120)));
    EXPECT_EQ(_requeue_recoverable_errors(), 0) << "the worker's new failure is no recoverable one";
}

}  // namespace
}  // namespace larkmoor::app_core
