// The cache's background load with writers going on, and search over the cache against a
// brute-force ranking of the table after stores, replacements and deletions.
#include "unit/vector_test_support.h"
#include "vector/embedding_blob.h"

#include <future>
#include <thread>
#include <utility>

namespace larkmoor::vector_store::testing {
namespace {

using Ids = std::vector<std::int64_t>;

class VectorCacheLoad : public VectorStoreTest {
protected:
    // A media with `frames` frame vectors (none: one image vector), each a function of its id.
    std::int64_t stored_media(int frames) {
        const auto media = new_media(frames == 0 ? "image" : "video");
        std::vector<EmbeddingItem> items;
        if (frames == 0) items.push_back(image_item(media, unit_vector(media * kPointIdMultiplier)));
        for (int p = 1; p <= frames; ++p) {
            items.push_back(frame_item(media, p, p - 1, unit_vector(media * kPointIdMultiplier + p)));
        }
        upsert_embeddings(items);
        return media;
    }

    // Starts a background load that stops after its first row until resume_load().
    void start_paused_load() {
        auto reached = paused_.get_future();
        _set_load_hook([this, resumed = resume_.get_future().share()] {
            paused_.set_value();
            resumed.wait();
        });
        start_loading_cache();
        reached.wait();
        paused_load_ = true;
    }
    void resume_load() {
        if (std::exchange(paused_load_, false)) resume_.set_value();
    }
    // A test that failed half-way must not leave its load paused for ever.
    void TearDown() override {
        resume_load();
        VectorStoreTest::TearDown();
    }

    std::promise<void> paused_, resume_;
    bool paused_load_ = false;
};

// The load stops after its first row until the writers are done: every kind of write lands
// in the table after the load's read began, so the cache can only get it from the queue. A
// search that arrives meanwhile waits, and then finds what was stored during the load.
TEST_F(VectorCacheLoad, WritesDuringABackgroundLoadAreAppliedWhenItEnds) {
    std::vector<std::int64_t> media;
    for (int i = 0; i < 6; ++i) media.push_back(stored_media(i % 2 ? 3 : 0));
    invalidate_cache();
    start_paused_load();

    auto waiting_search = std::async(std::launch::async, [] { return search_vectors(axis(7), 1); });
    const auto added = stored_media(2);                 // a new video
    delete_by_media_id(media[0]);                        // an image the load has read
    delete_by_media_ids(std::vector{media[1], media[2]});  // a video and an image
    upsert_embeddings(std::vector{frame_item(media[3], 2, 9.0, axis(7))});  // replaces a loaded frame
    delete_by_media_id(media[5]);                        // re-indexed: deleted, then stored anew
    upsert_embeddings(std::vector{image_item(media[5], axis(8))});
    const auto gone_again = stored_media(0);             // stored and deleted during the load
    delete_by_media_id(gone_again);

    EXPECT_EQ(waiting_search.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_FALSE(cache_loaded());
    resume_load();
    const auto found = waiting_search.get();
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].id, media[3] * kPointIdMultiplier + 2);
    EXPECT_EQ(found[0].timestamp_sec, 9.0);

    EXPECT_EQ(load_lines(), 1U);
    EXPECT_TRUE(_holds_media(added));
    EXPECT_FALSE(_holds_media(gone_again));
    expect_cache_matches_table();
    const auto in_place = cache_rows();
    invalidate_cache();
    search_vectors(axis(0));
    auto by_id = [](const StoredRow& a, const StoredRow& b) { return a.id < b.id; };
    auto sorted = in_place;
    std::sort(sorted.begin(), sorted.end(), by_id);
    auto fresh = cache_rows();
    std::sort(fresh.begin(), fresh.end(), by_id);
    EXPECT_EQ(sorted, fresh);
}

// A table read by two threads: each half fills its own blocks and the upper half's are taken
// over behind the lower half's last, partly filled, block. Rows of both kinds in both halves,
// more than a block of frames, writes while the split load runs, and in-place changes after
// it (replacements found by id across the join, deletions in both halves, compaction) must
// all leave the cache equal to a one-thread load of the table.
TEST_F(VectorCacheLoad, ATableReadByTwoThreadsEqualsOneReadByOne) {
    std::vector<std::int64_t> media;
    for (int i = 0; i < 24; ++i) media.push_back(stored_media(i % 3 == 0 ? 0 : 450));  // 7 200 frames
    const std::size_t stored = table_rows().size();
    invalidate_cache();
    _set_split_load_rows(2);
    start_paused_load();
    const auto added = stored_media(5);
    upsert_embeddings(std::vector{frame_item(media[22], 3, 77.0, axis(9))});  // upper half
    delete_by_media_id(media[1]);                                              // lower half
    resume_load();

    const auto found = search_vectors(axis(9), 1);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].id, media[22] * kPointIdMultiplier + 3);
    EXPECT_EQ(count_lines("info|Vector cache loaded: " + std::to_string(stored + 5 - 450) + " embeddings"), 1U);
    expect_cache_matches_table();
    EXPECT_TRUE(_holds_media(added));
    EXPECT_FALSE(_holds_media(media[1]));
    for (std::size_t i = 2; i < media.size(); ++i) EXPECT_TRUE(_holds_media(media[i])) << i;

    // In place: a replacement on each side of the join, deletions on both, then compaction.
    upsert_embeddings(std::vector{frame_item(media[10], 450, 1.5, axis(10)), frame_item(media[14], 1, 2.5, axis(11)),
                                  image_item(media[12], axis(12))});
    delete_by_media_ids(std::vector{media[2], media[20]});
    stored_media(3);
    EXPECT_EQ(ids_of(search_vectors(axis(10), 1)), std::vector{media[10] * kPointIdMultiplier + 450});
    EXPECT_EQ(ids_of(search_vectors(axis(12), 1, std::nullopt, true)), std::vector{media[12] * kPointIdMultiplier});
    expect_cache_matches_table();

    auto by_id = [](const StoredRow& a, const StoredRow& b) { return a.id < b.id; };
    auto in_place = cache_rows();
    std::sort(in_place.begin(), in_place.end(), by_id);
    _set_split_load_rows(kDefaultSplitLoadRows);
    invalidate_cache();
    search_vectors(axis(0));
    auto fresh = cache_rows();
    std::sort(fresh.begin(), fresh.end(), by_id);
    EXPECT_EQ(in_place, fresh);
}

TEST_F(VectorCacheLoad, ADropDuringALoadDiscardsItAndTheNextSearchLoadsAgain) {
    const auto image = stored_media(0);
    invalidate_cache();
    start_paused_load();
    db::connect()->execute("DELETE FROM frame_embeddings");
    invalidate_cache();  // as the index reset does
    resume_load();
    EXPECT_TRUE(search_vectors(unit_vector(image * kPointIdMultiplier)).empty());
    EXPECT_EQ(count_lines("info|Vector cache loaded: 0 embeddings"), 1U);
    EXPECT_EQ(load_lines(), 1U);
}

// Every search answers what a brute-force ranking of the table's rows answers, with the
// kernel's own float scores, after replacements and deletions have left holes that were
// filled, and while a held snapshot keeps removed rows in place.
TEST_F(VectorCacheLoad, SearchMatchesABruteForceRankingOfTheTable) {
    std::vector<std::int64_t> media;
    for (int i = 0; i < 40; ++i) media.push_back(stored_media(i % 4 == 0 ? 0 : 200));  // crosses a block
    // Equal scores: the same photo in three more folders, stored newest id first, and a video
    // of one still frame.
    std::vector<std::int64_t> copies;
    for (int i = 0; i < 3; ++i) copies.push_back(new_media("image"));
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
        upsert_embeddings(std::vector{image_item(*it, unit_vector(media[0] * kPointIdMultiplier))});
    }
    const auto still = new_media("video");
    std::vector<EmbeddingItem> still_frames;
    for (int p = 1; p <= 40; ++p) still_frames.push_back(frame_item(still, p, p - 1, unit_vector(7)));
    upsert_embeddings(still_frames);
    search_vectors(axis(0));

    auto brute_force = [](const std::vector<float>& query, std::size_t k, std::optional<std::int64_t> only,
                          std::optional<bool> images) {
        std::vector<std::pair<float, std::int64_t>> scored;
        for (const auto& row : table_rows()) {
            if (only && row.media_file_id != *only) continue;
            if (images && row.timestamp_sec.has_value() == *images) continue;
            scored.emplace_back(plain_dot(row.vector, query), row.id);
        }
        // Best first; equal scores by point id, the smaller first.
        std::sort(scored.begin(), scored.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
        scored.resize(std::min(k, scored.size()));
        return scored;
    };
    auto expect_same_as_brute_force = [&](const char* when) {
        for (const auto& [kernel, threads] : kernels_and_splits()) {
            // Split from a few hundred rows a thread, so that every block is a piece of its own.
            const ScanSetting setting(kernel, threads, 200);
            for (std::uint64_t q = 0; q < 4; ++q) {
                const auto query = unit_vector(1000 + q);
                for (const auto& [k, only, images] : std::vector<std::tuple<std::size_t, std::optional<std::int64_t>, std::optional<bool>>>{
                         {90, std::nullopt, true}, {600, std::nullopt, false}, {60, std::nullopt, std::nullopt},
                         {10, media[5], std::nullopt}, {100000, std::nullopt, std::nullopt}}) {
                    const auto hits = search_vectors(query, static_cast<std::int64_t>(k), only, images);
                    std::vector<std::pair<float, std::int64_t>> got;
                    for (const auto& h : hits) got.emplace_back(static_cast<float>(h.score), h.id);
                    EXPECT_EQ(got, brute_force(query, k, only, images))
                        << when << ", k " << k << ", " << kernel << " on " << threads << " threads";
                }
                // Both kinds in one pass: each kind as its own ranking has it.
                const auto both = search_images_and_frames(query, 90, 600);
                for (const auto& [hits, images] : {std::pair{&both.images, true}, std::pair{&both.frames, false}}) {
                    std::vector<std::pair<float, std::int64_t>> got;
                    for (const auto& h : *hits) got.emplace_back(static_cast<float>(h.score), h.id);
                    EXPECT_EQ(got, brute_force(query, images ? 90 : 600, std::nullopt, images))
                        << when << ", both kinds, " << kernel << " on " << threads << " threads";
                }
            }
        }
    };
    expect_same_as_brute_force("after the load");

    {
        const CacheSnapshot held = _acquire_snapshot();
        delete_by_media_ids(std::vector{media[1], media[4]});
        delete_by_media_id(media[9]);
        upsert_embeddings(std::vector{frame_item(media[2], 7, 99.0, unit_vector(5)), image_item(media[8], unit_vector(6))});
        expect_same_as_brute_force("with removed rows held in place");
    }
    delete_by_media_id(media[6]);  // no reader now: the holes are filled
    stored_media(30);
    expect_same_as_brute_force("after compaction");
    EXPECT_EQ(load_lines(), 1U);
    expect_cache_matches_table();
}

}  // namespace
}  // namespace larkmoor::vector_store::testing
