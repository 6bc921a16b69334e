// The indexing queue and its single worker, and what the worker does before any pipeline runs:
// the source check and the row's status. Real SQLite file, real files; no model is needed.
#include "indexer/indexer.h"
#include "indexer/worker_hold.h"

#include "unit/indexing_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace larkmoor::indexer {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::write_bytes;

class IndexerWorker : public test_support::IndexingTest {};

TEST_F(IndexerWorker, SourceCheckNamesWhatIsWrongWithTheFile) {
    write_bytes(files() / "ok.jpg", "x");
    write_bytes(files() / "empty.jpg", "");
    fs::create_directory(files() / "dir.jpg");
    fs::create_symlink(files() / "ok.jpg", files() / "link.jpg");
    fs::create_symlink(files() / "nothing.jpg", files() / "dangling.jpg");
    fs::create_symlink(files() / "empty.jpg", files() / "link_to_empty.jpg");

    struct Case {
        std::string name;
        std::optional<std::string> code;  // nothing: usable
        std::string detail_prefix;
    };
    const std::vector<Case> cases = {
        {"ok.jpg", std::nullopt, ""},
        {"link.jpg", std::nullopt, ""},
        {"missing.jpg", "SOURCE_MISSING", "File no longer exists: "},
        {"dangling.jpg", "SOURCE_MISSING", "File no longer exists: "},
        {"dir.jpg", "SOURCE_MISSING", "Not a regular file: "},
        {"empty.jpg", "SOURCE_EMPTY", "File is empty: "},
        {"link_to_empty.jpg", "SOURCE_EMPTY", "File is empty: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (files() / c.name).string();
        const auto check = _check_source_readable(path);
        EXPECT_EQ(check.ok, !c.code);
        EXPECT_EQ(check.code, c.code);
        if (c.code) {
            EXPECT_EQ(check.detail, c.detail_prefix + path);
        } else {
            EXPECT_FALSE(check.detail);
        }
    }
}

TEST_F(IndexerWorker, SourceCheckReportsAFileThatCannotBeRead) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    const fs::path file = files() / "locked.jpg";
    write_bytes(file, "x");
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    const auto check = _check_source_readable(file.string());
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.code, "SOURCE_UNREADABLE");
    ASSERT_TRUE(check.detail);
    EXPECT_TRUE(check.detail->starts_with(file.string() + ": [Errno 13] ")) << *check.detail;
}

TEST_F(IndexerWorker, AnUnusableSourceFailsTheRowWithoutEnteringIndexing) {
    record_status_changes();
    write_bytes(files() / "empty.png", "");
    fs::create_directory(files() / "dir.png");
    struct Case {
        std::string name;
        std::string code;
        std::string detail_prefix;
    };
    const std::vector<Case> cases = {
        {"missing.png", "SOURCE_MISSING", "File no longer exists: "},
        {"dir.png", "SOURCE_MISSING", "Not a regular file: "},
        {"empty.png", "SOURCE_EMPTY", "File is empty: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (files() / c.name).string();
        const auto id = add_media(path);
        dao::update_media_progress(id, {4, 3, 2, 50});

        _process_media(id);

        const auto r = row(id);
        EXPECT_EQ(r.status, "error");
        EXPECT_EQ(r.error_code, c.code);
        EXPECT_EQ(r.error_message, c.detail_prefix + path);
        EXPECT_EQ(statuses(id), std::vector<std::string>{"error"}) << "the row passed through another status";
        EXPECT_EQ(r.frames_total, 4);
        EXPECT_EQ(r.transcode_progress, 50);
    }
    EXPECT_EQ(log().count_starting_with("utils.indexer", "Indexing media_id="), 0u);
}

TEST_F(IndexerWorker, AMissingRowIsLoggedAndSkipped) {
    _process_media(4242);
    EXPECT_EQ(log().count("utils.indexer", "Media file 4242 not found, skipping"), 1u);
    EXPECT_EQ(dao::count_media_total(), 0);
}

TEST_F(IndexerWorker, EnqueueStartsOneWorkerThatEndsWhenIdle) {
    EXPECT_FALSE(is_worker_running());
    EXPECT_EQ(get_current_processing_id(), 0);
    // Long enough that the worker outlives the checks below; shortened again before the end.
    _set_idle_timeout_for_tests(std::chrono::minutes(10));

    enqueue_media(901);
    EXPECT_TRUE(is_worker_running());
    EXPECT_EQ(log().count("utils.indexer", "Enqueued media_id=901 for indexing (queue size=1)"), 1u);
    ASSERT_TRUE(_wait_until_idle(std::chrono::seconds(120)));
    EXPECT_EQ(log().count("utils.indexer", "Media file 901 not found, skipping"), 1u);

    // Idle but alive: the next id is taken by the same worker.
    EXPECT_TRUE(is_worker_running());
    EXPECT_EQ(get_current_processing_id(), 0);
    _set_idle_timeout_for_tests(std::chrono::milliseconds(20));
    enqueue_media(902);  // wakes the worker, whose next wait is the short one
    ASSERT_TRUE(_wait_until_idle(std::chrono::seconds(120)));
    EXPECT_EQ(log().count("utils.indexer", "Media file 902 not found, skipping"), 1u);
    EXPECT_EQ(log().count("utils.indexer", "Indexer worker thread started"), 1u);

    ASSERT_TRUE(eventually([&] {
        return log().count("utils.indexer", "Indexer worker thread exiting (queue empty)") == 1;
    }));
    EXPECT_FALSE(is_worker_running());

    // A later id starts a new worker.
    enqueue_media(903);
    ASSERT_TRUE(_wait_until_idle(std::chrono::seconds(120)));
    EXPECT_EQ(log().count("utils.indexer", "Media file 903 not found, skipping"), 1u);
    EXPECT_EQ(log().count("utils.indexer", "Indexer worker thread started"), 2u);
}

TEST_F(IndexerWorker, TheSameIdQueuedTwiceIsProcessedTwice) {
    record_status_changes();
    const auto id = add_media((files() / "gone.jpg").string());
    enqueue_media(id);
    enqueue_media(id);
    ASSERT_TRUE(_wait_until_idle(std::chrono::seconds(120)));
    EXPECT_EQ(statuses(id), (std::vector<std::string>{"error", "error"}));
    EXPECT_EQ(log().enqueued_ids(), (std::vector<std::int64_t>{id, id}));
}

TEST_F(IndexerWorker, IdsQueuedFromManyThreadsAreEachProcessedOnce) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kPerThread; ++i) enqueue_media(10000 + t * kPerThread + i);
            });
        }
    }
    ASSERT_TRUE(_wait_until_idle(std::chrono::seconds(120)));
    for (int id = 10000; id < 10000 + kThreads * kPerThread; ++id) {
        ASSERT_EQ(log().count("utils.indexer", "Media file " + std::to_string(id) + " not found, skipping"), 1u)
            << "media_id=" << id;
    }
    EXPECT_EQ(get_current_processing_id(), 0);
}

// The worker ends when a wait runs out with an empty queue; an id that arrives at that very
// moment must either be taken by the ending worker or start a new one, never be stranded.
TEST_F(IndexerWorker, AnIdQueuedAsTheWorkerGivesUpIsStillProcessed) {
    _set_idle_timeout_for_tests(std::chrono::milliseconds(1));
    constexpr int kIds = 600;
    for (int i = 0; i < kIds; ++i) {
        enqueue_media(20000 + i);
        // Pauses sweeping across the idle timeout, so that some enqueues land as it runs out.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 41)));
        // Now and then the worker is let end, so that it does end in between however busy the
        // machine is, and the next id starts it again.
        if (i % 100 == 99) {
            ASSERT_TRUE(eventually([] { return !is_worker_running(); }));
        }
    }
    ASSERT_TRUE(_wait_until_idle(std::chrono::seconds(120))) << "an id was left in the queue";
    for (int i = 0; i < kIds; ++i) {
        ASSERT_EQ(log().count("utils.indexer", "Media file " + std::to_string(20000 + i) + " not found, skipping"), 1u)
            << "media_id=" << 20000 + i;
    }
    // The test only means something if the worker did end in between.
    EXPECT_GT(log().count("utils.indexer", "Indexer worker thread started"), 1u);
}

// A reset holds the worker while it removes everything: the test for a media in work and the
// hold are one step, and no id is taken until the hold is gone.
TEST_F(IndexerWorker, AHoldKeepsTheWorkerFromTakingItsNextId) {
    _set_idle_timeout_for_tests(std::chrono::milliseconds(50));
    std::optional<WorkerHold> hold = hold_worker_if_idle();
    ASSERT_TRUE(hold.has_value());
    enqueue_media(905);
    // Longer than the idle time: a held worker with work waiting must not end either.
    EXPECT_FALSE(_wait_until_idle(std::chrono::milliseconds(300)));
    EXPECT_EQ(log().count("utils.indexer", "Media file 905 not found, skipping"), 0u);
    EXPECT_TRUE(is_worker_running());
    hold.reset();
    ASSERT_TRUE(_wait_until_idle(std::chrono::seconds(120)));
    EXPECT_EQ(log().count("utils.indexer", "Media file 905 not found, skipping"), 1u);
}

}  // namespace
}  // namespace larkmoor::indexer
