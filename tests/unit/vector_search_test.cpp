// Exact search over the cache: filters, order, k, and the selection machinery on matrices
// large enough to be split across cores.
#include "unit/vector_test_support.h"
#include "vector/top_k_scan.h"

#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <numeric>

namespace larkmoor::vector_store::testing {
namespace {

using Ids = std::vector<std::int64_t>;

// Two layers are checked here. The first fixture fills the table through upsert_embeddings and
// compares the ids that search_vectors returns with an order worked out by hand from angles. The
// second works on one large random matrix, shared by its tests and only read by them, and holds
// the top_k functions against a ranking summed in double. The closing tests need no fixture: they
// compare the SIMD levels bit for bit, and then the order of equal scores under different thread
// splits. Where kernel and thread count matter, a ScanSetting is constructed before the scan.
class VectorSearch : public VectorStoreTest {
protected:
    // Two images and two videos; every vector's score against e0 is known: cos(angle).
    void store_library() {
        image_a = new_media("image");
        image_b = new_media("image");
        video_a = new_media();
        video_b = new_media();
        // One step is 9 degrees, so 3 steps give cos(27°) = 0.891 and 12 steps give cos(108°), the
        // one negative score. The seven multiples all differ, so no expected order built on this
        // library rests on the rule for ties.
        const double step = std::numbers::pi / 20;
        // The rows go in at 3, 7, 1, 5, 9, 2 and 12 steps, which is not the order of their scores,
        // so a search that merely returned storage order would fail.
        upsert_embeddings(std::vector{
            image_item(image_a, at_angle(3 * step)),          // 0.891
            image_item(image_b, at_angle(7 * step)),          // 0.454
            frame_item(video_a, 1, 0.0, at_angle(1 * step)),  // 0.988, a frame at second 0
            frame_item(video_a, 2, 1.0, at_angle(5 * step)),  // 0.707
            frame_item(video_a, 3, 2.0, at_angle(9 * step)),  // 0.156
            frame_item(video_b, 1, 0.0, at_angle(2 * step)),  // 0.951
            frame_item(video_b, 2, 1.0, at_angle(12 * step)), // -0.309
        });
    }
    // Position 0 is a media's image vector and frames count from 1. A position must stay below
    // kPointIdMultiplier, or the sum would run into the ids of the next media.
    std::int64_t pid(std::int64_t media, int position = 0) const { return media * kPointIdMultiplier + position; }

    std::int64_t image_a = 0, image_b = 0, video_a = 0, video_b = 0;
};

TEST_F(VectorSearch, RanksByDotProductAndFillsEveryMember) {
    store_library();
    const auto hits = search_vectors(axis(0));
    // By angle the rows rank 1, 2, 3, 5, 7, 9, 12 steps. The last one has a negative score and is
    // still returned: a low score is no reason to drop a row.
    EXPECT_EQ(ids_of(hits), (Ids{pid(video_a, 1), pid(video_b, 1), pid(image_a), pid(video_a, 2), pid(image_b),
                                 pid(video_a, 3), pid(video_b, 2)}));
    ASSERT_EQ(hits.size(), 7U);
    EXPECT_EQ(hits[0].media_file_id, video_a);
    // A frame at second 0 must come back as 0.0, distinct from the nullopt that an image gives
    // below; code that treats zero as missing would mix the two kinds up.
    EXPECT_EQ(hits[0].timestamp_sec, 0.0);
    EXPECT_EQ(hits[0].frame_path, "/frames/" + std::to_string(video_a) + "/1.jpg");
    EXPECT_EQ(hits[2].timestamp_sec, std::nullopt);
    EXPECT_EQ(hits[2].frame_path, "/photos/" + std::to_string(image_a));
    // The float32 product, widened: not recomputed in double.
    EXPECT_EQ(hits[2].score, static_cast<double>(dot(at_angle(3 * std::numbers::pi / 20), axis(0))));
    EXPECT_NEAR(hits.back().score, std::cos(12 * std::numbers::pi / 20), 1e-6);
}

TEST_F(VectorSearch, FiltersByMediaAndByKindOfVector) {
    store_library();
    struct Case {
        const char* name;
        std::optional<std::int64_t> media;
        std::optional<bool> images_only;
        std::vector<std::int64_t> expected;
    };
    // images_only has three states: true keeps images, false keeps frames and nullopt keeps both.
    // It combines with the media filter, so asking for the images of a video matches no row and
    // gives an empty list, not an error.
    const std::vector<Case> cases = {
        {"images", std::nullopt, true, {pid(image_a), pid(image_b)}},
        {"frames (second 0 included)", std::nullopt, false,
         {pid(video_a, 1), pid(video_b, 1), pid(video_a, 2), pid(video_a, 3), pid(video_b, 2)}},
        {"one media", video_a, std::nullopt, {pid(video_a, 1), pid(video_a, 2), pid(video_a, 3)}},
        {"one media's frames", video_b, false, {pid(video_b, 1), pid(video_b, 2)}},
        {"images of a video", video_b, true, {}},
        {"one image", image_b, true, {pid(image_b)}},
        {"unknown media", video_b + 100, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids_of(search_vectors(axis(0), 60, c.media, c.images_only)), c.expected)
            << c.name;
    }
}

TEST_F(VectorSearch, OnlyFramesStoredGiveNoImageHits) {
    const auto video = new_media();
    upsert_embeddings(std::vector{frame_item(video, 1, 0.0, axis(0))});
    // With no image stored the filter must yield nothing; it may not fall back to the frame,
    // although that frame matches the query perfectly.
    EXPECT_TRUE(search_vectors(axis(0), 60, std::nullopt, true).empty());
    EXPECT_EQ(ids_of(search_vectors(axis(0), 60, std::nullopt, false)), Ids{pid(video, 1)});
}

TEST_F(VectorSearch, TopKCutsTheListAndNonPositiveKGivesNothing) {
    store_library();
    EXPECT_EQ(ids_of(search_vectors(axis(0), 2)), (Ids{pid(video_a, 1), pid(video_b, 1)}));
    // image_a is only third in the unfiltered order. With k = 1 it can be found only if the filter
    // is applied before the list is cut; cutting first would leave video_a's frame and then
    // nothing.
    EXPECT_EQ(ids_of(search_vectors(axis(0), 1, std::nullopt, true)), Ids{pid(image_a)});
    // A k above the row count returns every row, here all 7, without padding.
    EXPECT_EQ(search_vectors(axis(0), 1000).size(), 7U);
    EXPECT_TRUE(search_vectors(axis(0), 0).empty());
    EXPECT_TRUE(search_vectors(axis(0), -5, video_a).empty());
}

// The same picture in two folders, identical frames: equal scores rank by point id, whatever
// order the rows were stored in.
TEST_F(VectorSearch, EqualScoresRankByPointId) {
    const auto first = new_media();
    const auto second = new_media();
    // Frames 4 down to 1 of the second media are stored before the first media's, so storage order
    // is the opposite of the expected id order.
    for (int i = 4; i >= 1; --i) upsert_embeddings(std::vector{frame_item(second, i, i, axis(0))});
    // Frame 1 of the first media points along axis 1 and scores 0. It has the smallest id of all
    // and must still stay behind the five rows that score 1.0.
    upsert_embeddings(std::vector{frame_item(first, 2, 2, axis(0)), frame_item(first, 1, 1, axis(1))});
    // Five rows tie at 1.0 and k = 3 cuts through them, so the id rule also decides which of the
    // equal rows are kept, not only how the kept ones are arranged.
    EXPECT_EQ(ids_of(search_vectors(axis(0), 3)), (Ids{pid(first, 2), pid(second, 1), pid(second, 2)}));
    const auto all = search_vectors(axis(0), 5);
    EXPECT_EQ(ids_of(all), (Ids{pid(first, 2), pid(second, 1), pid(second, 2), pid(second, 3), pid(second, 4)}));
    for (const auto& h : all) EXPECT_EQ(h.score, 1.0);
}

TEST_F(VectorSearch, AQueryOfTheWrongLengthIsLoggedAndFindsNothing) {
    store_library();
    std::vector<float> short_query = axis(0);
    // Dropping one value leaves 511 floats. The mismatch does not throw: the caller gets an empty
    // list, and the error line is the only sign of it.
    short_query.pop_back();
    EXPECT_TRUE(search_vectors(short_query).empty());
    EXPECT_EQ(count_lines("error|Query dim 511 does not match store dim 512"), 1U);
}

TEST_F(VectorSearch, AnEmptyTableLoadsAsZeroRowsAndFindsNothing) {
    EXPECT_TRUE(search_vectors(axis(0)).empty());
    EXPECT_EQ(count_lines("info|Vector cache loaded: 0 embeddings"), 1U);
    EXPECT_TRUE(cache_loaded());
    // Rows stored into the empty cache become its matrix.
    const auto image = new_media("image");
    upsert_embeddings(std::vector{image_item(image, axis(0))});
    EXPECT_EQ(ids_of(search_vectors(axis(0))), Ids{pid(image)});
    // Still a single load line: the image entered the loaded, empty cache through the upsert, so
    // zero rows must count as loaded and not as a reason to read the table again.
    EXPECT_EQ(load_lines(), 1U);
}

TEST_F(VectorSearch, AFailedLoadReachesTheCallerAndTheNextSearchTriesAgain) {
    store_library();
    // Renaming the table makes the load's query fail. This has to happen before the first search,
    // since a cache that is already loaded would answer without reading the table.
    db::connect()->execute("ALTER TABLE frame_embeddings RENAME TO frame_embeddings_away");
    EXPECT_THROW(search_vectors(axis(0)), db::DatabaseError);
    // The cache must stay unloaded after the failure. If it were marked as loaded here, the search
    // after the rename back would find 0 rows instead of 7.
    EXPECT_FALSE(cache_loaded());
    db::connect()->execute("ALTER TABLE frame_embeddings_away RENAME TO frame_embeddings");
    EXPECT_EQ(search_vectors(axis(0)).size(), 7U);
    EXPECT_TRUE(cache_loaded());
}

TEST_F(VectorSearch, ASearchSeesTheCacheAsItWasWhenItStarted) {
    store_library();
    // The result is not used; this search loads the cache, so that the snapshot taken next holds
    // the library's rows.
    search_vectors(axis(0));
    const CacheSnapshot before = _acquire_snapshot();
    const auto rows_before = rows_of(before);
    upsert_embeddings(std::vector{frame_item(video_b, 3, 2.0, axis(0))});
    delete_by_media_id(video_a);
    EXPECT_EQ(rows_of(before), rows_before);
    // A new search sees both changes: the added frame scores 1.0 and beats the old best of 0.988,
    // whose rows were deleted. The older snapshot must show neither change.
    EXPECT_EQ(search_vectors(axis(0), 1).at(0).id, pid(video_b, 3));
}

// The selection on its own, on matrices big enough to be scanned by several threads.
class TopKScan : public ::testing::Test {
protected:
    // Two full worker shares plus 977 rows, so there is enough work to split and the rows do not
    // divide evenly among the workers.
    static constexpr std::size_t kRows = 2 * kMinRowsPerWorker + 977;

    static void SetUpTestSuite() {
        matrix_ = std::make_unique<std::vector<float>>(kRows * EMBEDDING_DIM);
        // The fixed seed repeats the same matrix on each run of a build, so a failing row number
        // can be looked up again.
        std::mt19937 rng(42);
        std::normal_distribution<float> normal;
        for (float& x : *matrix_) x = normal(rng);
    }
    static void TearDownTestSuite() { matrix_.reset(); }

    // Scores of every row computed in double, for an independent ranking.
    static std::vector<double> reference_scores(const std::vector<float>& query) {
        std::vector<double> scores(kRows);
        for (std::size_t r = 0; r < kRows; ++r) {
            double s = 0;
            // The first factor is widened before multiplying, so product and sum are both carried
            // in double and the float rounding of the scan does not enter the reference.
            for (std::size_t j = 0; j < EMBEDDING_DIM; ++j) s += double((*matrix_)[r * EMBEDDING_DIM + j]) * query[j];
            scores[r] = s;
        }
        return scores;
    }

    // `got` is the k best of `rows` by the reference, best first (rows whose reference scores
    // lie within float rounding of each other may trade places).
    static void expect_top_k(const std::vector<ScoredRow>& got, const std::vector<std::uint32_t>& rows,
                             const std::vector<double>& reference, std::size_t k) {
        // The assertion must come first: it ends this function on a wrong count, and with more
        // results than candidates the loop would read past the end of sorted.
        ASSERT_EQ(got.size(), std::min(k, rows.size()));
        std::vector<double> sorted;
        for (auto r : rows) sorted.push_back(reference[r]);
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        std::vector<std::uint64_t> seen;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // binary_search needs the candidate rows in ascending order; both callers build them
            // by counting upwards.
            EXPECT_TRUE(std::binary_search(rows.begin(), rows.end(), got[i].row)) << "row " << got[i].row << " is not a candidate";
            EXPECT_NEAR(got[i].score, reference[got[i].row], 1e-3) << i;
            // The row at place i is held against the i-th best reference score, not against a
            // fixed row. Two rows within 1e-3 may swap, but a clearly worse row in place of a
            // better one fails.
            EXPECT_NEAR(reference[got[i].row], sorted[i], 1e-3) << i;
            if (i > 0) {
                EXPECT_GE(got[i - 1].score, got[i].score) << i;
            }
            seen.push_back(got[i].row);
        }
        std::sort(seen.begin(), seen.end());
        // After sorting, a repeated row stands next to itself. The score checks alone could miss
        // it when neighbouring scores lie within the tolerance.
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a row returned twice";
    }

    static std::unique_ptr<std::vector<float>> matrix_;
};
std::unique_ptr<std::vector<float>> TopKScan::matrix_;

TEST_F(TopKScan, AllRowsMatchAnIndependentRanking) {
    const auto query = unit_vector(5);
    const auto reference = reference_scores(query);
    std::vector<std::uint32_t> all(kRows);
    std::iota(all.begin(), all.end(), 0U);
    for (const auto& [kernel, threads] : kernels_and_splits()) {
        const ScanSetting setting(kernel, threads, kMinRowsPerWorker);
        // The values run from a single row through a quarter of the matrix to all rows, and 10
        // more than exist, where the result must stop at kRows.
        for (std::size_t k : {1UL, 50UL, kRows / 4, kRows, kRows + 10}) {
            SCOPED_TRACE(::testing::Message() << kernel << " on " << threads << " threads, k " << k);
            expect_top_k(top_k_all_rows(matrix_->data(), kRows, query.data(), k), all, reference, k);
        }
    }
}

// Segments as the cache hands them over: rows removed at version 5 count for a search at
// version 4 only, a media filter keeps that media's rows, and an excluded media's rows never count.
TEST_F(TopKScan, SegmentsCountOnlyVisibleRowsOfTheWantedMedia) {
    const auto query = unit_vector(6);
    const auto reference = reference_scores(query);
    std::vector<std::int64_t> media(kRows);
    // Atomics can be neither copied nor moved, so they live in an array made at its full size
    // instead of a growing vector.
    auto removed_at = std::make_unique<std::atomic<std::uint32_t>[]>(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
        media[r] = static_cast<std::int64_t>(r % 7);
        // Since 3 and 7 share no factor, each media has both removed and living rows. For media 3,
        // row 3 was removed at version 5 while row 10 is alive.
        removed_at[r] = r % 3 == 0 ? 5 : kAlive;
    }
    // Uneven segments, as partly filled blocks give.
    std::vector<ScanSegment> segments;
    // Segments start at rows 0, 1000, 2500 and 4750 with sizes 1000, 1500, 2250 and 3375, and so
    // on. The min below trims the last one to the rows that remain.
    for (std::size_t first = 0, size = 1000; first < kRows; first += size, size = size * 3 / 2) {
        const std::size_t n = std::min(size, kRows - first);
        // Passing first lets the scan report row numbers of the whole matrix, which reference and
        // counted are indexed by. The vector, media and removal pointers must all be advanced to
        // that same row.
        segments.push_back({matrix_->data() + first * EMBEDDING_DIM, n, first, media.data() + first, removed_at.get() + first});
    }
    struct Case {
        std::uint32_t version;
        std::optional<std::int64_t> media;
        std::optional<std::int64_t> excluded;
    };
    // The last case asks for media 3 and excludes it too, so no row counts and the result must be
    // empty for any k.
    for (const Case c : {Case{4, std::nullopt, std::nullopt}, Case{5, std::nullopt, std::nullopt}, Case{5, 3, std::nullopt},
                         Case{4, 3, std::nullopt}, Case{5, std::nullopt, 2}, Case{4, 3, 3}}) {
        std::vector<std::uint32_t> counted;
        for (std::uint32_t r = 0; r < kRows; ++r) {
            // An empty optional never equals a number, so without an exclusion the last comparison
            // holds for every row.
            if ((c.version < 5 || r % 3 != 0) && (!c.media || media[r] == *c.media) && media[r] != c.excluded) {
                counted.push_back(r);
            }
        }
        for (std::size_t k : {60UL, counted.size() + 5}) {
            SCOPED_TRACE(::testing::Message() << "version " << c.version << " media " << c.media.value_or(-1)
                                              << " excluded " << c.excluded.value_or(-1) << " k " << k);
            expect_top_k(top_k_of_segments(segments, query.data(), k, {c.version, c.media, c.excluded}), counted,
                         reference, k);
        }
    }
}

TEST_F(TopKScan, NaNScoresRankLast) {
    // Row 0 scores NaN, row r > 0 scores -r.
    constexpr std::size_t rows = 40;
    std::vector<float> matrix(rows * EMBEDDING_DIM, 0.0F);
    // Any sum that includes NaN is NaN, and every ordering comparison with it is false, so a plain
    // greater-than would give the selection no consistent order.
    matrix[0] = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t r = 1; r < rows; ++r) matrix[r * EMBEDDING_DIM] = -float(r);
    const auto query = axis(0);
    for (std::size_t k : {2UL, rows}) {  // through a heap, through a partition
        SCOPED_TRACE(k);
        const auto best = top_k_all_rows(matrix.data(), rows, query.data(), k);
        ASSERT_EQ(best.size(), k);
        // Row r scores -r, so place i must hold row i + 1. The last place is left out because with
        // k = 40 it belongs to the NaN row, checked below.
        for (std::size_t i = 0; i + 1 < k; ++i) EXPECT_EQ(best[i].row, i + 1);
        if (k == rows) {
            EXPECT_TRUE(std::isnan(best.back().score));
        }
    }
    EXPECT_TRUE(top_k_all_rows(matrix.data(), rows, query.data(), 0).empty());
}

// Every SIMD level scores every row to the last bit as the plain level does, in a block of rows,
// one row at a time and through a list of row numbers: a ranking cannot depend on the CPU.
TEST(DotKernels, EveryLevelGivesThePlainScoresToTheLastBit) {
    constexpr std::size_t rows = 777;  // blocks of every size, and a remainder
    std::vector<float> matrix(rows * EMBEDDING_DIM);
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    for (float& x : matrix) x = normal(rng);
    const auto query = unit_vector(8);
    std::vector<std::uint32_t> picked;
    // The test compares before it decrements, so the body sees 776 down to 0 and the unsigned
    // counter never wraps inside it. Leaving out r % 3 == 1 gives 776, 774, 773, 771: descending
    // and with gaps.
    for (std::uint32_t r = rows; r-- > 0;) {
        if (r % 3 != 1) picked.push_back(r);
    }
    auto scores_of = [&](const std::string& kernel) {
        const ScanSetting setting(kernel, 1, kMinRowsPerWorker);
        std::vector<float> block(rows), single(rows), indexed(picked.size());
        dot_rows(matrix.data(), rows, query.data(), block.data());
        for (std::size_t r = 0; r < rows; ++r) dot_rows(matrix.data() + r * EMBEDDING_DIM, 1, query.data(), &single[r]);
        // indexed[i] is the score of row picked[i], not of row i, which is why the check below
        // looks it up through picked.
        dot_indexed_rows(matrix.data(), picked.data(), picked.size(), query.data(), indexed.data());
        return std::tuple{block, single, indexed};
    };
    const auto [plain, plain_single, plain_indexed] = scores_of("default");
    EXPECT_EQ(plain_single, plain);
    for (std::size_t i = 0; i < picked.size(); ++i) ASSERT_EQ(plain_indexed[i], plain[picked[i]]) << i;
    const auto levels = dot_kernels_supported();
    EXPECT_EQ(levels.back(), "default");
    for (const auto& level : levels) {
        SCOPED_TRACE(level);
        const auto [block, single, indexed] = scores_of(level);
        // Comparing bytes is stricter than comparing floats, where 0.0 and -0.0 count as equal.
        EXPECT_EQ(0, std::memcmp(block.data(), plain.data(), rows * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(single.data(), plain.data(), rows * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(indexed.data(), plain_indexed.data(), indexed.size() * sizeof(float)));
    }
    EXPECT_THROW(use_dot_kernel("sse9"), std::invalid_argument);
}

// Many equal scores (copies of a few vectors spread over every piece of work, ids in no order of
// the rows): the ranking is the same on any number of threads with any SIMD level, equal scores
// by id, the smaller first, also where k cuts through a run of equal scores.
TEST(TopKSplit, EqualScoresRankByIdOnAnyNumberOfThreads) {
    // Each vector occurs 162 or 163 times, so k = 100 cuts the first run of equal scores, and k =
    // 1000 the seventh, since six runs hold at most 978 rows. A segment of 250 rows holds every
    // vector at least six times.
    constexpr std::size_t rows = 6000, distinct = 37, segment_rows = 250;
    std::vector<float> matrix(rows * EMBEDDING_DIM);
    std::vector<std::int64_t> ids(rows), media(rows);
    std::vector<std::int64_t> id_order(rows);
    std::iota(id_order.begin(), id_order.end(), 1);
    std::shuffle(id_order.begin(), id_order.end(), std::mt19937(3));
    for (std::size_t r = 0; r < rows; ++r) {
        const auto v = unit_vector(r % distinct);
        std::copy(v.begin(), v.end(), matrix.begin() + static_cast<std::ptrdiff_t>(r * EMBEDDING_DIM));
        // The ids are a shuffled 10 to 60000 without repeats. A tie broken by row number or by
        // which thread finished first would therefore show up as a wrong order.
        ids[r] = id_order[r] * 10;
        media[r] = static_cast<std::int64_t>(r % 5);
    }
    std::vector<ScanSegment> segments;
    for (std::size_t first = 0; first < rows; first += segment_rows) {
        // The null pointer stands where the other segment test passes removal versions; the
        // reference counts every row, so null must hide none.
        segments.push_back({matrix.data() + first * EMBEDDING_DIM, segment_rows, first, media.data() + first, nullptr, 0,
                            ids.data() + first});
    }
    for (std::uint64_t q = 0; q < 3; ++q) {
        const auto query = unit_vector(100 + q);
        // The reference: every row's plain score, best first, equal ones by id.
        std::vector<std::pair<float, std::int64_t>> reference;
        for (std::size_t r = 0; r < rows; ++r) {
            reference.emplace_back(
                plain_dot(std::vector<float>(matrix.begin() + static_cast<std::ptrdiff_t>(r * EMBEDDING_DIM),
                                             matrix.begin() + static_cast<std::ptrdiff_t>((r + 1) * EMBEDDING_DIM)),
                          query),
                ids[r]);
        }
        // Scores go down while ids go up, so the default order of pairs, which runs the same way
        // for both members, would not do.
        std::sort(reference.begin(), reference.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
        for (const auto& [kernel, threads] : kernels_and_splits()) {
            // The minimum share is lowered to 250 rows, so that 6000 rows can be divided into as
            // many as 24 pieces.
            const ScanSetting setting(kernel, threads, segment_rows);
            for (std::size_t k : {1UL, 100UL, 1000UL, rows}) {
                const auto best = top_k_of_segments(segments, query.data(), k);
                std::vector<std::pair<float, std::int64_t>> got;
                for (const auto& hit : best) got.emplace_back(hit.score, ids[hit.row]);
                // Scores are compared exactly, without tolerance. That works only because each
                // SIMD level gives the plain score to the last bit.
                EXPECT_EQ(got, std::vector(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(k)))
                    << kernel << " on " << threads << " threads, k " << k;
            }
        }
    }
}

}  // namespace
}  // namespace larkmoor::vector_store::testing
