// How the worker learns that the media it processes is being deleted: before it starts, while
// it works (with a stop request for a running child), and not at all for other media.
#include "indexer/media_work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace larkmoor::indexer {
namespace {

using namespace std::chrono_literals;

TEST(MediaWork, ADeletionDuringTheWorkStopsItAndIsReportedWhenItFinishes) {
    MediaWork work(41);
    const std::stop_token token = deletion_stop_token(41);
    bool stop_called = false;
    std::stop_callback on_stop(token, [&] { stop_called = true; });
    EXPECT_NO_THROW(throw_if_deleted(41));

    {
        const std::vector<std::int64_t> other = {7, 40, 42};
        DeletionMark unrelated(other);
        EXPECT_NO_THROW(throw_if_deleted(41));
        EXPECT_TRUE(unrelated.wait_until_worker_left(0ms));
    }
    EXPECT_FALSE(stop_called);

    std::optional<DeletionMark> mark;
    const std::vector<std::int64_t> ids = {5, 41};
    mark.emplace(ids);
    EXPECT_TRUE(stop_called);  // on the deleting thread, before the mark returns
    EXPECT_THROW(throw_if_deleted(41), MediaDeleted);
    EXPECT_THROW(throw_if_deleted(5), MediaDeleted);
    EXPECT_FALSE(mark->wait_until_worker_left(10ms));

    // The rows are gone and the mark with them; the work still knows until it finishes.
    mark.reset();
    EXPECT_THROW(throw_if_deleted(41), MediaDeleted);
    EXPECT_TRUE(work.finish());
    EXPECT_NO_THROW(throw_if_deleted(41));
}

TEST(MediaWork, AMediaMarkedBeforeItsTurnStartsDeleted) {
    const std::vector<std::int64_t> ids = {43};
    std::optional<DeletionMark> mark(std::in_place, ids);
    MediaWork work(43);
    EXPECT_TRUE(deletion_stop_token(43).stop_requested());
    EXPECT_THROW(throw_if_deleted(43), MediaDeleted);
    EXPECT_FALSE(deletion_stop_token(44).stop_possible());  // no work on it: a token that never stops
    mark.reset();
    EXPECT_TRUE(work.finish());

    MediaWork later(43);  // queued again after the deletion: nothing marks it now
    EXPECT_NO_THROW(throw_if_deleted(43));
    EXPECT_FALSE(later.finish());
}

TEST(MediaWork, TheDeletionWaitsUntilTheWorkerHasLeftTheMedia) {
    std::promise<void> started;
    std::promise<void> release;
    std::jthread worker([&] {
        MediaWork work(45);
        started.set_value();
        release.get_future().wait();
        EXPECT_TRUE(work.finish());
    });
    started.get_future().wait();
    const std::vector<std::int64_t> ids = {45};
    DeletionMark mark(ids);
    EXPECT_FALSE(mark.wait_until_worker_left(20ms));
    release.set_value();
    EXPECT_TRUE(mark.wait_until_worker_left(60s));
}

}  // namespace
}  // namespace larkmoor::indexer
