// Searches running while writers store and delete: every search sees one consistent state of
// the cache, held snapshots never change, and when the writers stop the cache holds exactly the
// table's rows, also after a deletion raced a store of the same media.
#include "unit/vector_test_support.h"

#include <mutex>
#include <set>
#include <thread>

namespace larkmoor::vector_store::testing {
namespace {

constexpr int kFramesPerMedia = 24;

// Every stored vector is a function of its point id, so any hit can be checked on its own.
std::vector<float> vector_for(std::int64_t point_id) {
    return unit_vector(static_cast<std::uint64_t>(point_id));
}

// The score the search computes for this vector, to the last bit.
double kernel_score(const std::vector<float>& v, const std::vector<float>& query) {
    float score = 0;
    dot_rows(v.data(), 1, query.data(), &score);
    return score;
}

std::vector<EmbeddingItem> frames_of(std::int64_t media, int first, int count) {
    std::vector<EmbeddingItem> items;
    for (int p = first; p < first + count; ++p) {
        items.push_back(frame_item(media, p, p - 1, vector_for(media * kPointIdMultiplier + p)));
    }
    return items;
}

// Stores a media's frames in batches of 16, as video indexing does, after deleting old ones.
void reindex(std::int64_t media) {
    delete_by_media_id(media);
    for (int first = 1; first <= kFramesPerMedia; first += 16) {
        upsert_embeddings(frames_of(media, first, std::min(16, kFramesPerMedia - first + 1)));
    }
}

class VectorConcurrency : public VectorStoreTest {};

TEST_F(VectorConcurrency, SearchesStayConsistentWhileWritersStoreAndDelete) {
    std::vector<std::int64_t> owned;  // changed by one writer only
    for (int i = 0; i < 4; ++i) owned.push_back(new_media());
    const std::int64_t contested = new_media();  // re-indexed by one writer, deleted by another
    for (auto m : owned) reindex(m);

    std::atomic<bool> stop{false};
    std::atomic<int> searches{0};
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    auto fail = [&](const std::string& what) {
        std::lock_guard lock(failures_mutex);
        if (failures.size() < 20) failures.push_back(what);
    };

    auto searcher = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (!stop.load()) {
            const auto query = unit_vector(rng());
            std::optional<std::int64_t> media;
            std::optional<bool> images_only;
            if (rng() % 3 == 0) media = rng() % 2 ? contested : owned[rng() % owned.size()];
            if (rng() % 3 == 0) images_only = false;
            const auto hits = search_vectors(query, 1000, media, images_only);
            ++searches;
            std::set<std::int64_t> ids;
            for (std::size_t i = 0; i < hits.size(); ++i) {
                const auto& h = hits[i];
                if (!ids.insert(h.id).second) fail("duplicated id " + std::to_string(h.id));
                if (h.media_file_id != h.id / kPointIdMultiplier) fail("row with another row's media");
                if (media && h.media_file_id != *media) fail("media filter not applied");
                if (!h.timestamp_sec) fail("image where only frames are stored");
                if (h.score != kernel_score(vector_for(h.id), query)) fail("torn or foreign vector");
                if (i > 0 && hits[i - 1].score < h.score) fail("not best first");
            }
        }
    };

    // Holds a snapshot across writes and checks that it does not change.
    auto holder = [&] {
        while (!stop.load()) {
            const CacheSnapshot held = _acquire_snapshot();
            const auto before = rows_of(held);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (rows_of(held) != before) fail("a held snapshot changed");
            for (const auto& row : before) {
                if (row.vector != vector_for(row.id)) fail("snapshot row with a vector not its own");
            }
        }
    };

    auto owner = [&] {
        for (int round = 0; round < 60; ++round) {
            const auto m = owned[static_cast<std::size_t>(round) % owned.size()];
            delete_by_media_id(m);
            if (!search_vectors(vector_for(0), 1000, m).empty()) fail("deleted media still found");
            reindex(m);
            if (search_vectors(vector_for(0), 1000, m).size() != kFramesPerMedia) fail("stored frames not found");
            // A full reload now and then, in the background, with the writers going on.
            if (round % 10 == 9) {
                invalidate_cache();
                start_loading_cache();
            }
        }
    };
    auto contested_indexer = [&] {
        for (int round = 0; round < 60; ++round) reindex(contested);
    };
    auto contested_deleter = [&] {
        for (int round = 0; round < 60; ++round) {
            if (round % 2) {
                delete_by_media_id(contested);
            } else {
                delete_by_media_ids(std::vector<std::int64_t>{contested, contested + 1000});
            }
            std::this_thread::yield();
        }
    };

    {
        std::jthread search_a(searcher, 1U), search_b(searcher, 2U), hold(holder);
        {
            std::jthread own(owner), index(contested_indexer), remove(contested_deleter);
        }
        stop = true;
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_GT(searches.load(), 0);

    // Whatever order the last deletion and store of the contested media took, the cache (loaded
    // or appended to) agrees with the table.
    search_vectors(vector_for(0));
    expect_cache_matches_table();
    invalidate_cache();
    search_vectors(vector_for(0));
    expect_cache_matches_table();
}

// Writers are ordered: while a store waits between its table statement and its cache step
// (held there by the cache lock), a deletion of the same media does not reach the table, so it
// cannot check the cache before the store has appended. Once the store finishes, the deletion
// runs, and the cache matches the table.
TEST_F(VectorConcurrency, ADeletionWaitsForAStoreBetweenItsStatementAndItsCacheStep) {
    const auto media = new_media();
    search_vectors(vector_for(0));  // loaded, without the media
    std::atomic<bool> store_done{false};
    {
        std::unique_lock cache(_lock);
        std::jthread store([&] {
            upsert_embeddings(frames_of(media, 1, 16));
            store_done = true;
        });
        while (count_embeddings() < 16 && !store_done) std::this_thread::yield();
        std::jthread remove([&] { delete_by_media_id(media); });
        // Ample time for a deletion that does not wait to reach the table.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(count_embeddings(), 16);
        EXPECT_FALSE(store_done);
        cache.unlock();
    }
    EXPECT_EQ(count_embeddings(), 0);
    search_vectors(vector_for(0));
    expect_cache_matches_table();
}

// A deletion racing a store of the same media, over and over, with the cache loaded: after each
// pair the cache matches the table, whichever order they took.
TEST_F(VectorConcurrency, ADeletionRacingAStoreNeverLeavesVectorsOfDeletedRows) {
    const auto media = new_media();
    for (int round = 0; round < 150 && !HasFailure(); ++round) {
        search_vectors(vector_for(0));  // loaded, without the media
        {
            std::jthread store([&] { upsert_embeddings(frames_of(media, 1, 16)); });
            std::jthread remove([&] { delete_by_media_id(media); });
        }
        search_vectors(vector_for(0));  // reloads when one of them dropped the cache
        expect_cache_matches_table();
        delete_by_media_id(media);
    }
}

}  // namespace
}  // namespace larkmoor::vector_store::testing
