// A media whose indexing ended the whole program: counted before the work starts, cleared when it
// ends, and failed with its own code at the start after the second time instead of a third run.
#include "app/recovery.h"
#include "dao/indexing_attempts_dao.h"

#include "unit/indexing_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

namespace larkmoor::app_core {
namespace {

namespace fs = std::filesystem;

class IndexingAttempts : public test_support::IndexingTest {
protected:
    std::int64_t left_behind(const std::string& name, const std::string& status, int attempts,
                             const std::string& content = "not really a picture") {
        const fs::path path = files() / name;
        test_support::write_bytes(path, content);
        const auto id = add_media(path.string());
        set_column(id, "status", status);
        set_column(id, "indexing_attempts", static_cast<std::int64_t>(attempts));
        return id;
    }
};

TEST_F(IndexingAttempts, AMediaThatEndedTheProgramTwiceIsFailedInsteadOfResumed) {
    const auto once = left_behind("once.jpg", "indexing", 1);
    const auto never = left_behind("never.jpg", "indexing", 0);
    const auto twice = left_behind("twice.jpg", "indexing", 2);
    const auto thrice = left_behind("thrice.jpg", "indexing", 3);
    // Counted, but not being indexed: nothing to decide about it.
    const auto waiting = left_behind("waiting.jpg", "pending", 2);

    _resume_pending_indexing();
    const auto queued = log().enqueued_ids();
    ASSERT_TRUE(indexer::_wait_until_idle(std::chrono::seconds(120)));

    for (const auto id : {twice, thrice}) {
        SCOPED_TRACE(id);
        const auto r = row(id);
        EXPECT_EQ(r.status, "error");
        EXPECT_EQ(r.error_code, "INDEXING_CRASHED");
        EXPECT_EQ(r.error_message, "Indexing this file ended the program 2 times, so it is not tried again by itself.");
        EXPECT_EQ(dao::indexing_attempts(id), 0);
        EXPECT_EQ(std::count(queued.begin(), queued.end(), id), 0);
    }
    for (const auto id : {once, never, waiting}) {
        EXPECT_EQ(std::count(queued.begin(), queued.end(), id), 1) << id;
    }
    EXPECT_EQ(log().count("app_core", "Marked 2 media file(s) whose indexing ended the program as failed"), 1u);
}

TEST_F(IndexingAttempts, TheCountIsWrittenBeforeTheWorkAndClearedWhenItEnds) {
    use_generated_models();
    // What the counter held at the moment each media became "indexing".
    db::connect()->execute("CREATE TABLE seen_attempts (media_id INTEGER, attempts INTEGER)");
    db::connect()->execute(
        "CREATE TRIGGER record_attempts AFTER UPDATE OF status ON media_files WHEN NEW.status = 'indexing' "
        "BEGIN INSERT INTO seen_attempts VALUES (NEW.id, NEW.indexing_attempts); END");
    std::string photo;
    {
        std::ifstream in(fs::path(LARKMOOR_TEST_DATA_DIR) / "images" / "photo_640x480.jpg", std::ios::binary);
        photo.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(photo.empty());
    // Both cut short once by an earlier run; one indexes, one fails.
    const auto good = left_behind("good.jpg", "pending", 1, photo);
    const auto bad = left_behind("bad.jpg", "pending", 1);

    indexer::enqueue_media(good);
    indexer::enqueue_media(bad);
    ASSERT_TRUE(indexer::_wait_until_idle(std::chrono::seconds(120)));

    std::map<std::int64_t, std::int64_t> seen;
    db::connect()->for_each("SELECT media_id, attempts FROM seen_attempts", {},
                            [&](const db::Cursor& c) { seen[c.integer(0)] = c.integer(1); });
    EXPECT_EQ(seen, (std::map<std::int64_t, std::int64_t>{{good, 2}, {bad, 2}}));
    EXPECT_EQ(row(good).status, "indexed");
    EXPECT_EQ(row(bad).status, "error");
    EXPECT_EQ(dao::indexing_attempts(good), 0);
    EXPECT_EQ(dao::indexing_attempts(bad), 0);
}

}  // namespace
}  // namespace larkmoor::app_core
