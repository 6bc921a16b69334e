// The vector table and its cache: the stored format, and the cache following every store,
// replacement and deletion in place so that it always holds exactly the table's valid rows.
#include "dao/frame_embedding_dao.h"
#include "unit/vector_test_support.h"
#include "vector/embedding_blob.h"

#include <map>

namespace larkmoor::vector_store::testing {
namespace {

using Ids = std::vector<std::int64_t>;
using Paths = std::vector<std::string>;

// After two checks of the blob format, each test follows the same path: rows are stored, a search
// loads the cache, the table is changed through the store's functions, and then the cache is
// compared with the table. That first search matters, because a store or deletion before it
// touches the table only. The number of load lines in the log tells an update in place from a
// reload, so it must stay at 1. A few tests write with plain SQL instead, to make the table and
// the cache differ on purpose.
TEST(EmbeddingBlob, IsLittleEndianFloat32WithoutHeader) {
    std::vector<float> v = unit_vector(7);
    v[0] = 1.0F;
    v[1] = -2.5F;
    const db::Blob blob = _vector_to_blob(v);
    // 512 floats of 4 bytes make 2048, which leaves no room for a header or a length field.
    ASSERT_EQ(blob.size(), 2048U);
    EXPECT_EQ(std::vector<std::uint8_t>(blob.begin(), blob.begin() + 8),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
    const std::vector<float> back = _blob_to_vector(blob);
    EXPECT_EQ(std::memcmp(back.data(), v.data(), 2048), 0);
}

TEST(EmbeddingBlob, DecodesOnlyWholeValues) {
    EXPECT_EQ(_blob_to_vector(db::Blob(2044)).size(), 511U);
    // 2046 bytes hold 511 whole floats and 2 bytes over, which are dropped; 3 bytes hold no whole
    // float and decode to an empty vector.
    EXPECT_EQ(_blob_to_vector(db::Blob(2046)).size(), 511U);
    EXPECT_TRUE(_blob_to_vector(db::Blob(3)).empty());
}

class VectorTable : public VectorStoreTest {};

TEST_F(VectorTable, StoresEveryColumnAndNullsForMissingFields) {
    const auto video = new_media();
    EmbeddingItem bare{video * kPointIdMultiplier + 1, unit_vector(1), video, std::nullopt, std::nullopt};
    // The bare item has position 1 but is stored second. The query below sorts by id, so it is
    // rows[0] there.
    upsert_embeddings(std::vector{frame_item(video, 2, 0.0, unit_vector(2)), bare});

    auto rows = db::connect()->query(
        "SELECT id, timestamp_sec, frame_path, length(embedding) AS bytes, embedding_dim FROM frame_embeddings "
        "ORDER BY id");
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_TRUE(rows[0].is_null("timestamp_sec"));
    EXPECT_TRUE(rows[0].is_null("frame_path"));
    // Second 0 is stored as 0.0 and must not turn into NULL, which would make the frame look like
    // an image.
    EXPECT_EQ(rows[1].real_or_null("timestamp_sec"), 0.0);
    // The literal path counts on the first media made in a test having id 1.
    EXPECT_EQ(rows[1].text_or_null("frame_path"), "/frames/1/2.jpg");
    for (const auto& r : rows) {
        EXPECT_EQ(r.integer("bytes"), 2048);
        EXPECT_EQ(r.integer("embedding_dim"), 512);
    }
    EXPECT_EQ(count_embeddings(), 2);
}

TEST_F(VectorTable, StoreWhileNotLoadedChangesOnlyTheTable) {
    const auto image = new_media("image");
    upsert_embeddings(std::vector{image_item(image, unit_vector(1))});
    EXPECT_FALSE(cache_loaded());
    EXPECT_EQ(load_lines(), 0U);

    // The first search loads the cache from the table and so finds the row that was stored while
    // no cache existed.
    EXPECT_EQ(ids_of(search_vectors(unit_vector(1))), Ids{image * kPointIdMultiplier});
    EXPECT_EQ(count_lines("info|Vector cache loaded: 1 embeddings"), 1U);
    expect_cache_matches_table();
}

TEST_F(VectorTable, NewIdsAreAppendedToALoadedCacheWithoutAReload) {
    const auto video = new_media();
    upsert_embeddings(std::vector{frame_item(video, 3, 2.0, unit_vector(3))});
    search_vectors(unit_vector(0));
    ASSERT_TRUE(cache_loaded());

    upsert_embeddings(std::vector{frame_item(video, 1, 0.0, unit_vector(1)), frame_item(video, 2, 1.0, unit_vector(2))});
    EXPECT_TRUE(cache_loaded());
    // Appended in the order stored, after the loaded rows.
    std::vector<std::int64_t> order;
    // Taking off the media's base leaves the bare positions, which makes the order of the cache
    // rows readable as 3, 1, 2.
    for (const auto& r : cache_rows()) order.push_back(r.id - video * kPointIdMultiplier);
    EXPECT_EQ(order, (Ids{3, 1, 2}));
    expect_cache_matches_table();

    EXPECT_EQ(search_vectors(unit_vector(2), 1).at(0).id, video * kPointIdMultiplier + 2);
    EXPECT_EQ(load_lines(), 1U);
}

TEST_F(VectorTable, StoringACachedIdReplacesItsRowInPlace) {
    const auto video = new_media();
    const auto image = new_media("image");
    upsert_embeddings(std::vector{frame_item(video, 2, 1.0, axis(0)), frame_item(video, 1, 0.0, axis(1)),
                                  image_item(image, axis(4))});
    search_vectors(axis(0));

    // One new id and one cached id in the same call; then an image's id stored again as a frame,
    // which moves it to the other kind.
    upsert_embeddings(std::vector{frame_item(video, 3, 2.0, axis(2)), frame_item(video, 2, 1.0, axis(3))});
    EmbeddingItem image_as_frame = image_item(image, axis(5));
    // Setting a time is what turns the image into a frame: the kind filter goes by the timestamp,
    // while the id stays the same.
    image_as_frame.timestamp_sec = 7.0;
    upsert_embeddings(std::vector{image_as_frame});
    EXPECT_TRUE(cache_loaded());
    EXPECT_EQ(load_lines(), 1U);
    expect_cache_matches_table();

    const auto hits = search_vectors(axis(3), 1);
    ASSERT_EQ(hits.size(), 1U);
    EXPECT_EQ(hits[0].id, video * kPointIdMultiplier + 2);
    EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
    // No row points along axis 0 any more, and all the others are at right angles to it, so the
    // best score left is 0.
    EXPECT_TRUE(search_vectors(axis(0), 10, std::nullopt, false).at(0).score < 0.5);  // the old vector is gone
    // The only image has become a frame, so the image filter must find nothing. A row left behind
    // under its old kind would show up here.
    EXPECT_TRUE(search_vectors(axis(5), 10, std::nullopt, true).empty());
    EXPECT_EQ(search_vectors(axis(5), 1, std::nullopt, false).at(0).timestamp_sec, 7.0);
}

TEST_F(VectorTable, AnIdRepeatedInOneCallLeavesOneRowEverywhere) {
    const auto video = new_media();
    upsert_embeddings(std::vector{frame_item(video, 1, 0.0, axis(0))});
    search_vectors(axis(0));
    upsert_embeddings(std::vector{frame_item(video, 2, 1.0, axis(1)), frame_item(video, 2, 1.0, axis(2))});
    search_vectors(axis(0));
    expect_cache_matches_table();
    // Two rows remain, frame 1 and a single frame 2. Appending both copies of the new id would
    // make three and leave the cache out of step with the table, where the id is unique.
    EXPECT_EQ(cache_rows().size(), 2U);
}

TEST_F(VectorTable, AFailedStoreWritesNoRowAndLeavesTheCacheAlone) {
    const auto video = new_media();
    upsert_embeddings(std::vector{frame_item(video, 1, 0.0, axis(0))});
    search_vectors(axis(0));
    // This copy is taken after the load and serves as the yardstick for all three calls below,
    // none of which may change the cache.
    const auto before = cache_rows();

    // The second row names a media that does not exist: the foreign key refuses it, and the
    // first row of the same call must not stay behind.
    const std::int64_t missing = video + 1000;
    EXPECT_THROW(upsert_embeddings(std::vector{frame_item(video, 2, 1.0, axis(1)), frame_item(missing, 1, 0.0, axis(2))}),
                 db::DatabaseError);
    EXPECT_EQ(count_embeddings(), 1);
    EXPECT_TRUE(cache_loaded());
    EXPECT_EQ(cache_rows(), before);

    EmbeddingItem short_one = frame_item(video, 3, 2.0, axis(0));
    short_one.embedding.pop_back();
    // The valid row comes first in the list and must still not be written: one vector of 511
    // values refuses the whole call.
    EXPECT_THROW(upsert_embeddings(std::vector{frame_item(video, 4, 3.0, axis(1)), short_one}), std::invalid_argument);
    EXPECT_EQ(count_embeddings(), 1);
    EXPECT_EQ(cache_rows(), before);

    upsert_embeddings(std::vector<EmbeddingItem>{});
    EXPECT_EQ(cache_rows(), before);
}

TEST_F(VectorTable, StoresMoreRowsInOneCallThanSqliteHasParameters) {
    // 6 parameters a row: 6000 rows would pass SQLite's limit of 32766 in one statement text.
    const auto video = new_media();
    std::vector<EmbeddingItem> items;
    // The axis wraps round, so item 512 uses axis 0 again. 6000 rows of 6 values make 36000
    // parameters, while 32766 would be used up after 5461 rows.
    for (int i = 1; i <= 6000; ++i) items.push_back(frame_item(video, i, i, axis(std::size_t(i) % EMBEDDING_DIM)));
    upsert_embeddings(items);
    EXPECT_EQ(count_embeddings(), 6000);
}

TEST_F(VectorTable, DeletingAMediaTakesItsRowsOutOfTheCacheInPlace) {
    const auto cached = new_media();
    const auto image = new_media("image");
    const auto stored_later = new_media();
    const auto absent = new_media();
    upsert_embeddings(std::vector{frame_item(cached, 1, 0.0, axis(0)), frame_item(cached, 2, 1.0, axis(1)),
                                  image_item(image, axis(2))});
    search_vectors(axis(0));
    // Written behind the cache's back, so the cache cannot know this media.
    db::connect()->execute("INSERT INTO frame_embeddings (id, media_file_id, embedding) VALUES (:id, :m, :e)",
                           {{"id", stored_later * kPointIdMultiplier}, {"m", stored_later}, {"e", _vector_to_blob(axis(1))}});
    EXPECT_TRUE(_holds_media(cached));
    // The cache was loaded before the raw insert, so it does not know this media although the
    // table has a row for it.
    EXPECT_FALSE(_holds_media(stored_later));

    delete_by_media_id(absent);
    // The cache holds nothing for this media, yet its table row must go: the count falls from 4 to
    // 3. Skipping the table whenever the cache lacks the media would leave the row behind.
    delete_by_media_id(stored_later);
    EXPECT_EQ(count_embeddings(), 3);
    delete_by_media_id(cached);
    EXPECT_FALSE(_holds_media(cached));
    EXPECT_TRUE(cache_loaded());
    EXPECT_EQ(count_embeddings(), 1);
    // Each call logs one line, even the one for a media without any rows.
    for (auto id : {absent, stored_later, cached}) {
        EXPECT_EQ(count_lines("info|Deleted embeddings for media_file_id=" + std::to_string(id)), 1U);
    }
    // The image scores 0 against this query and is returned only because it is the last row left.
    // A deleted frame still visible to the search would rank before it.
    EXPECT_EQ(ids_of(search_vectors(axis(0))), Ids{image * kPointIdMultiplier});
    EXPECT_EQ(load_lines(), 1U);
    expect_cache_matches_table();
}

TEST_F(VectorTable, DeletingSeveralMediaTakesTheirRowsOutOfTheCache) {
    const auto a = new_media();
    const auto b = new_media();
    const auto c = new_media("image");
    upsert_embeddings(std::vector{frame_item(a, 1, 0.0, axis(0)), frame_item(b, 1, 0.0, axis(1)),
                                  image_item(c, axis(2))});
    search_vectors(axis(0));

    // An empty list deletes nothing and writes no log line, which the count at the end of the test
    // relies on.
    delete_by_media_ids(std::vector<std::int64_t>{});
    EXPECT_EQ(count_embeddings(), 3);

    const std::vector<std::int64_t> nothing_stored{c + 100, c + 101};
    delete_by_media_ids(nothing_stored);
    EXPECT_EQ(count_lines("info|Deleted embeddings for 2 media files"), 1U);

    // The repeated id does no harm to the deletion, but the log line reports the length of the
    // list as given, so it says 3 although two media are removed.
    delete_by_media_ids(std::vector<std::int64_t>{a, c, a});
    EXPECT_EQ(count_lines("info|Deleted embeddings for 3 media files"), 1U);
    EXPECT_EQ(ids_of(search_vectors(axis(0))), Ids{b * kPointIdMultiplier + 1});
    EXPECT_TRUE(cache_loaded());
    EXPECT_EQ(load_lines(), 1U);
    expect_cache_matches_table();

    // Only the two calls with ids logged.
    auto lines = log_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("info|Deleted embeddings for "); }),
              2);
}

TEST_F(VectorTable, InvalidateDropsAndTheNextSearchReloads) {
    const auto image = new_media("image");
    upsert_embeddings(std::vector{image_item(image, axis(0))});
    search_vectors(axis(0));
    // Plain SQL bypasses the cache, which would go on serving the deleted row until
    // invalidate_cache drops it.
    db::connect()->execute("DELETE FROM frame_embeddings");
    invalidate_cache();
    EXPECT_FALSE(cache_loaded());
    EXPECT_TRUE(search_vectors(axis(0)).empty());
    EXPECT_EQ(count_lines("info|Vector cache loaded: 0 embeddings"), 1U);
    EXPECT_TRUE(cache_loaded());
}

TEST_F(VectorTable, RowsOfTheWrongLengthAreSkippedAtLoadButCountedAndDeleted) {
    const auto video = new_media();
    upsert_embeddings(std::vector{frame_item(video, 1, 0.0, axis(0))});
    auto insert_raw = [&](std::int64_t id, db::Blob blob) {
        db::connect()->execute("INSERT INTO frame_embeddings (id, media_file_id, timestamp_sec, embedding) "
                               "VALUES (:id, :m, 1.0, :e)",
                               {{"id", id}, {"m", video}, {"e", std::move(blob)}});
    };
    const std::int64_t short_id = video * kPointIdMultiplier + 2;
    const std::int64_t long_id = video * kPointIdMultiplier + 3;
    // 2044 bytes are 511 floats and 2052 are 513, one on either side of the expected 512.
    insert_raw(short_id, db::Blob(2044, 0));
    insert_raw(long_id, db::Blob(2052, 0));

    EXPECT_EQ(ids_of(search_vectors(axis(0), 10)), Ids{video * kPointIdMultiplier + 1});
    EXPECT_EQ(count_lines("warning|Skipping embedding id=" + std::to_string(short_id) + " with unexpected dim=511"), 1U);
    EXPECT_EQ(count_lines("warning|Skipping embedding id=" + std::to_string(long_id) + " with unexpected dim=513"), 1U);
    EXPECT_EQ(count_lines("info|Vector cache loaded: 1 embeddings"), 1U);
    // The count comes from the table, so the two skipped rows are included, while the cache holds
    // just one.
    EXPECT_EQ(count_embeddings(), 3);

    // The deletion goes by media in the table, so it also removes the rows that never entered the
    // cache.
    delete_by_media_id(video);
    EXPECT_EQ(count_embeddings(), 0);
}

TEST_F(VectorTable, FirstFramePathsAreTheSmallestFrameIdsWithTimeAndPath) {
    const auto image = new_media("image");
    const auto video = new_media();
    const auto pending = new_media();
    upsert_embeddings(std::vector{image_item(image, axis(0)), frame_item(video, 3, 2.0, axis(1)),
                                  frame_item(video, 1, 0.0, axis(2)), frame_item(video, 2, 1.0, axis(3))});
    // The frames were stored as 3, 1, 2, so the smallest id decides and not the order of storing.
    // The image is left out because it has no time, and the pending media because it has no rows.
    EXPECT_EQ(get_first_frame_paths(std::vector{image, video, pending}),
              (std::map<std::int64_t, std::string>{{video, "/frames/" + std::to_string(video) + "/1.jpg"}}));

    // A row without a frame path is passed over.
    upsert_embeddings(std::vector{EmbeddingItem{video * kPointIdMultiplier + 1, axis(2), video, 0.0, std::nullopt}});
    EXPECT_EQ(get_first_frame_paths(std::vector{video}).at(video), "/frames/" + std::to_string(video) + "/2.jpg");
    EXPECT_TRUE(get_first_frame_paths(std::vector<std::int64_t>{}).empty());
}

TEST_F(VectorTable, FramePathQueriesGiveDistinctNonNullPaths) {
    const auto a = new_media();
    const auto b = new_media();
    EmbeddingItem same_path = frame_item(a, 2, 1.0, axis(1));
    // Two frames of one media share a path here, so the query must return it once.
    same_path.frame_path = "/frames/" + std::to_string(a) + "/1.jpg";
    EmbeddingItem no_path{b * kPointIdMultiplier + 1, axis(2), b, 0.0, std::nullopt};
    upsert_embeddings(std::vector{frame_item(a, 1, 0.0, axis(0)), same_path, no_path, frame_item(b, 2, 1.0, axis(3))});

    EXPECT_EQ(get_frame_paths_for_media(a), Paths{"/frames/" + std::to_string(a) + "/1.jpg"});
    auto both = get_frame_paths_for_medias(std::vector{a, b});
    // Sorted here so that the check does not depend on the order in which the query returns the
    // paths.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (Paths{"/frames/" + std::to_string(a) + "/1.jpg", "/frames/" + std::to_string(b) + "/2.jpg"}));
    EXPECT_TRUE(get_frame_paths_for_medias(std::vector<std::int64_t>{}).empty());
}

TEST_F(VectorTable, DaoDeletionCountsRowsAndLeavesTheCache) {
    const auto video = new_media();
    upsert_embeddings(std::vector{frame_item(video, 1, 0.0, axis(0)), frame_item(video, 2, 1.0, axis(1))});
    search_vectors(axis(0));
    const auto before = cache_rows();
    // The return value is the number of rows deleted, so the second call gives 0. Only the table
    // changes at this level: a caller with a loaded cache has to bring it up to date itself, as
    // delete_by_media_id does.
    EXPECT_EQ(dao::delete_embeddings_for_media(video), 2);
    EXPECT_EQ(dao::delete_embeddings_for_media(video), 0);
    EXPECT_EQ(cache_rows(), before);
    EXPECT_EQ(count_lines("info|Deleted embeddings for media_file_id=" + std::to_string(video)), 0U);
}

TEST_F(VectorTable, AppendsAndRemovalsLeaveEarlierSnapshotsIntact) {
    const auto video = new_media();
    const auto other = new_media();
    upsert_embeddings(std::vector{frame_item(video, 1, 0.0, unit_vector(1)), frame_item(other, 1, 0.0, unit_vector(2))});
    search_vectors(unit_vector(0));
    // The snapshot is held to the end of the test, so the appends and the removal all happen while
    // an older reader still needs the rows.
    const CacheSnapshot held = _acquire_snapshot();
    const auto held_rows = rows_of(held);

    // More rows than one block holds, and a removal that the held snapshot keeps from being
    // compacted away under it.
    delete_by_media_id(other);
    // The condition includes equality, which gives kBlockRows / 16 + 1 batches of 16 and so more
    // than kBlockRows rows, whatever the block size is.
    for (int batch = 0; batch * 16 <= static_cast<int>(kBlockRows); ++batch) {
        std::vector<EmbeddingItem> items;
        for (int i = 0; i < 16; ++i) {
            // Position 1 is taken by the first store, so batch 0 covers 2 to 17 and batch 1 covers
            // 18 to 33, with no id used twice.
            const int position = 2 + batch * 16 + i;
            items.push_back(frame_item(video, position, position, unit_vector(position)));
        }
        upsert_embeddings(items);
    }
    EXPECT_TRUE(cache_loaded());
    EXPECT_EQ(load_lines(), 1U);
    // The snapshot must still show the deleted row of the other media and none of the appended
    // ones.
    EXPECT_EQ(rows_of(held), held_rows);
    expect_cache_matches_table();
}

}  // namespace
}  // namespace larkmoor::vector_store::testing
